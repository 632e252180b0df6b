#!/usr/bin/env bash
# Installs what is missing, builds the optimised preset (quarl-tunnel, quarl-client and quarlctl)
# and runs the server in the foreground, from the project root so that /resources/ serves
# resources/. Files named in the settings may be given relative to the folder it is called from.
set -euo pipefail

# The server runs in the project root: paths the caller gave relative to where they stand are
# made absolute first.
for name in QUARL_TLS_CERT QUARL_TLS_KEY QUARL_TLS_CLIENT_CA QUARL_STATE_FILE; do
  value=${!name:-}
  if [ -n "$value" ] && [[ $value != /* ]]; then
    export "$name=$PWD/$value"
  fi
done

cd "$(dirname "$(realpath "$0")")/.."

# A taken management port would only show after the build: say so before it.
address=${QUARL_API_ADDR:-:8081}
port=${address##*:}
host=${address%:*}
host=${host#[}
host=${host%]}
if [[ $port =~ ^[0-9]+$ ]] && [ "$port" -ne 0 ] &&
  (exec 3<>"/dev/tcp/${host:-127.0.0.1}/$port") 2>/dev/null; then
  echo "scripts/run.sh: the management address $address is taken (QUARL_API_ADDR chooses another)" >&2
  exit 1
fi

scripts/install-deps.sh run
cmake --preset release >/dev/null
cmake --build --preset release --target quarl-tunnel quarl-client quarlctl
exec build/release/src/server/quarl-tunnel
