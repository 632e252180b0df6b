/*
 * Gives the stream error codes their category and texts, and builds errors from text alone.
 */
#include "stream/error.h"

#include <boost/system/errc.hpp>

#include <utility>

namespace quarl::stream {

const boost::system::error_category& StreamCategory() {
  // One instance for the process: categories like this compare by address, so a second would make
  // equal codes differ.
  static const Category category("quarl.stream", [](int value) -> std::string {
    switch (static_cast<Errc>(value)) {
      case Errc::ClosedLocally:
        return "use of closed network connection";
      case Errc::UnexpectedEof:
        return "unexpected EOF";
      case Errc::ListenerClosed:
        return "listener closed";
    }
    return "unknown stream error";
  });
  return category;
}

// With empty text, Message() falls back to the code's own message.
Error InvalidInput(std::string text) {
  return Error(boost::system::errc::make_error_code(boost::system::errc::invalid_argument),
               std::move(text));
}

}  // namespace quarl::stream
