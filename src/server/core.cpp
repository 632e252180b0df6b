/*
 * Hands every caller the same function-local static, initialized once and thread-safely.
 */
#include "server/core.h"

namespace quarl::server {

core& GetCore() {
  static core holder;
  return holder;
}

}  // namespace quarl::server
