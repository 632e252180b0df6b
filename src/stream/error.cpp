/*
 * Gives stream error codes their category and text.
 */
#include "stream/error.h"

namespace quarl::stream {

const boost::system::error_category& StreamCategory() {
  // One static object, because categories without an id are equal only by address.
  static const Category category("quarl.stream", [](int value) -> std::string {
    switch (static_cast<Errc>(value)) {
      case Errc::ClosedLocally:
        return "use of closed network connection";
      case Errc::UnexpectedEof:
        return "unexpected EOF";
      case Errc::ListenerClosed:
        return "listener closed";
    }
    // Values outside Errc, such as 0, end here.
    return "unknown stream error";
  });
  return category;
}

}  // namespace quarl::stream
