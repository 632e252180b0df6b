#include "websocket/frame.h"

#include <gtest/gtest.h>

#include <random>
#include <vector>

namespace quarl::websocket {
namespace {

TEST(Frame, MaskingMatchesTheBytewiseDefinitionAtEveryOffset) {
  std::mt19937 random(1);
  const MaskKey key{0x12, 0x34, 0x56, 0x78};
  for (std::size_t size : {0u, 1u, 7u, 8u, 9u, 31u, 1000u}) {
    for (std::uint64_t offset = 0; offset < 5; ++offset) {
      std::vector<std::uint8_t> data(size), expected(size);
      for (std::size_t i = 0; i < size; ++i) {
        data[i] = static_cast<std::uint8_t>(random());
        expected[i] = data[i] ^ key[(offset + i) % 4];
      }
      ApplyMask(data.data(), size, key, offset);
      EXPECT_EQ(data, expected) << size << " at " << offset;
    }
  }
}

TEST(Frame, HeadersUseTheShortestLengthFormAndParseBack) {
  struct Case {
    std::uint64_t length;
    std::size_t serverSize;
  };
  for (auto [length, serverSize] : {Case{0, 2}, Case{125, 2}, Case{126, 4}, Case{65535, 4},
                                    Case{65536, 10}, Case{1ull << 40, 10}}) {
    for (bool masked : {false, true}) {
      std::uint8_t out[MaxFrameHeaderSize];
      const MaskKey key{1, 2, 3, 4};
      const std::size_t size =
          EncodeFrameHeader(out, Opcode::Binary, true, length, masked ? &key : nullptr);
      EXPECT_EQ(size, serverSize + (masked ? 4 : 0));
      FrameHeader header;
      EXPECT_FALSE(ParseFrameHeader(out, size - 1, header)) << "incomplete";
      ASSERT_EQ(ParseFrameHeader(out, size, header), size);
      EXPECT_EQ(header.length, length);
      EXPECT_EQ(header.masked, masked);
      EXPECT_TRUE(header.fin);
      EXPECT_EQ(header.opcode, 2);
      if (masked) {
        EXPECT_EQ(header.maskKey, key);
      }
    }
  }
}

TEST(Frame, ReadersInEachRoleRefuseTheOtherRolesMasking) {
  FrameHeader header;
  header.fin = true;
  header.opcode = 2;
  header.masked = false;
  EXPECT_EQ(CheckFrame(header, Role::Server, false), "incorrect mask flag");
  EXPECT_EQ(CheckFrame(header, Role::Client, false), "");
  header.masked = true;
  EXPECT_EQ(CheckFrame(header, Role::Server, false), "");
  EXPECT_EQ(CheckFrame(header, Role::Client, false), "incorrect mask flag");
}

}  // namespace
}  // namespace quarl::websocket
