#include "tunnel/datagram_relay.h"

namespace quarl::tunnel {

bool DatagramBatch::Take(std::size_t size) {
  if (size > MaxUDPPacketSize) return false;
  packets_[count_++] = NewUDPPacket(std::span(buffer_.get() + used_, size));
  used_ += size;
  bytes_ += size;
  return true;
}

void DatagramBatch::Add(std::vector<std::uint8_t> datagram) {
  bytes_ += datagram.size();
  packets_[count_++] = UDPPacket::Owning(std::move(datagram));
}

void DatagramBatch::Clear() {
  // Handed-over datagrams are let go now rather than when their place is next taken.
  for (std::size_t i = 0; i < count_; ++i) packets_[i] = UDPPacket{};
  count_ = 0;
  used_ = 0;
  bytes_ = 0;
}

}  // namespace quarl::tunnel
