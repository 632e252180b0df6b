#include "stream/error.h"

namespace quarl::stream {

namespace {
class StreamCategoryImpl : public boost::system::error_category {
 public:
  const char* name() const noexcept override { return "quarl.stream"; }
  std::string message(int value) const override {
    switch (static_cast<Errc>(value)) {
      case Errc::ClosedLocally:
        return "use of closed network connection";
      case Errc::UnexpectedEof:
        return "unexpected EOF";
      case Errc::ListenerClosed:
        return "listener closed";
    }
    return "unknown stream error";
  }
};
}  // namespace

const boost::system::error_category& StreamCategory() {
  static const StreamCategoryImpl category;
  return category;
}

}  // namespace quarl::stream
