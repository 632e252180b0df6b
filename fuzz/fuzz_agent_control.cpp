// An agent's control connection as either side may receive it: the byte stream cut into lines
// as the hub and the agent cut it, each line parsed. A line parses to a message or a fault with
// a text; a message written again parses to the same message.
#include "agent/control_message.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <string_view>

using namespace quarl::agent;
namespace asio = boost::asio;

namespace {

// Hands out the input in reads of a size its first byte chose, then the end of the stream.
class ChunkedSource final : public quarl::stream::ByteSource {
 public:
  ChunkedSource(std::string_view bytes, std::size_t chunk) : bytes_(bytes), chunk_(chunk) {}
  asio::awaitable<quarl::stream::IoResult> Read(asio::mutable_buffer buffer) override {
    if (bytes_.empty()) co_return quarl::stream::IoResult{0, quarl::stream::error_code(asio::error::eof)};
    const std::size_t n = std::min({buffer.size(), chunk_, bytes_.size()});
    std::copy_n(bytes_.data(), n, static_cast<char*>(buffer.data()));
    bytes_.remove_prefix(n);
    co_return quarl::stream::IoResult{n, {}};
  }

 private:
  std::string_view bytes_;
  std::size_t chunk_;
};

void Check(std::string_view line) {
  auto [message, error] = ParseControlLine(line);
  if (error) {
    if (error.Message().empty()) std::abort();
    return;
  }
  if (message.type == MessageType::Unknown) return;
  std::string again = EncodeControlLine(message);
  if (again.empty() || again.back() != '\n' || again.size() > LongestControlLine) std::abort();
  again.pop_back();
  auto [parsed, parseError] = ParseControlLine(again);
  if (parseError || parsed.type != message.type || parsed.session != message.session ||
      parsed.count != message.count || parsed.id != message.id || parsed.error != message.error)
    std::abort();
}

asio::awaitable<void> ReadLines(std::string_view input, std::size_t chunk) {
  ChunkedSource source(input, chunk);
  LineReader reader;
  for (;;) {
    auto [line, error] = co_await reader.Next(source);
    if (error) co_return;
    if (line.size() >= LongestControlLine) std::abort();
    Check(line);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1) return 0;
  const std::size_t chunk = 1 + data[0] % 64;
  std::string_view input(reinterpret_cast<const char*>(data) + 1, size - 1);
  asio::io_context context;
  asio::co_spawn(context, ReadLines(input, chunk), asio::detached);
  context.run();
  return 0;
}
