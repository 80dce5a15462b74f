// The chunked transfer coding decoded on its own: a body cut into pieces anywhere (inside a size
// line, between a chunk's data and its CR LF) comes out as the same data, and broken framing
// is refused where it breaks. No transport: these run under Wine too.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "iot/iot_http.h"

namespace {

struct Sink {
    std::vector<std::string> data;  // one entry per call that carried bytes
    int last_calls = 0;
    bool data_after_last = false;
    int32_t answer = 0;  // what every call returns
};

int32_t Collect(void* context, char* data, size_t length, bool last) {
    Sink* sink = static_cast<Sink*>(context);
    if (last) {
        ++sink->last_calls;
        EXPECT_EQ(length, 0u) << "the last chunk's call carries no data";
    } else {
        sink->data_after_last = sink->data_after_last || sink->last_calls > 0;
        sink->data.emplace_back(data, length);
    }
    return sink->answer;
}

struct ChunkCase {
    const char* name;
    std::vector<std::string> pieces;
    int32_t result;                  // of the last piece fed
    std::vector<std::string> calls;  // the data calls, in order
};

void PrintTo(const ChunkCase& c, std::ostream* os) { *os << c.name; }

class HttpChunks : public ::testing::TestWithParam<ChunkCase> {};

// Feeds the pieces in order and stops at the first non-zero result, as the client does.
TEST_P(HttpChunks, DecodesOrRefusesWhereTheFramingSays) {
    const ChunkCase& c = GetParam();
    iot_http_chunk_decoder decoder{};
    Sink sink;
    int32_t result = 0;
    for (std::string piece : c.pieces) {
        result = iot_http_decode_chunks(&decoder, &piece[0], piece.size(), Collect, &sink);
        if (result != 0) {
            break;
        }
    }
    EXPECT_EQ(result, c.result);
    EXPECT_EQ(sink.data, c.calls);
    EXPECT_EQ(sink.last_calls, c.result == 1 ? 1 : 0);
    EXPECT_FALSE(sink.data_after_last);
}

const std::string k16 = "0123456789abcdef";

INSTANTIATE_TEST_SUITE_P(
    Cases, HttpChunks,
    ::testing::Values(
        ChunkCase{"OneChunkThenTheLast", {"5\r\nhello\r\n0\r\n\r\n"}, 1, {"hello"}},
        ChunkCase{"TwoChunksInOnePiece", {"3\r\nabc\r\n2\r\nde\r\n0\r\n\r\n"}, 1, {"abc", "de"}},
        // The size line's digits meet in the size-line buffer: one chunk of 0x10 bytes.
        ChunkCase{"SizeLineSplitBetweenPieces", {"1", "0\r\n" + k16 + "\r\n0\r\n\r\n"}, 1, {k16}},
        ChunkCase{"DataSplitBetweenPieces", {"5\r\nhel", "lo\r\n0\r\n\r\n"}, 1, {"hel", "lo"}},
        ChunkCase{"CrAndLfInPiecesOfTheirOwn", {"3\r\nabc", "\r", "\n", "0\r\n\r\n"}, 1, {"abc"}},
        ChunkCase{"OneByteAPiece",
                  {"2", "\r", "\n", "o", "k", "\r", "\n", "0", "\r", "\n"},
                  1,
                  {"o", "k"}},
        ChunkCase{"HexOfEitherCaseAndAnExtension",
                  {"a;name=value\r\n0123456789\r\nB\r\nABCDEFGHIJK\r\n0\r\n\r\n"},
                  1,
                  {"0123456789", "ABCDEFGHIJK"}},
        ChunkCase{"TrailersAndBytesBehindTheLastAreNotRead",
                  {"1\r\nx\r\n0\r\nX-Trailer: 1\r\n\r\nGARBAGE"},
                  1,
                  {"x"}},
        ChunkCase{"UnfinishedWantsMore", {"5\r\nhel"}, 0, {"hel"}},
        ChunkCase{"SizeLineWithoutCr", {"5\nhello\r\n0\r\n\r\n"}, IOT_E_RX_LENGTH, {}},
        ChunkCase{"SizeLineWithoutDigit", {"\r\nhello"}, IOT_E_RX_LENGTH, {}},
        ChunkCase{"SizeLineNotHex", {"zz\r\n"}, IOT_E_RX_LENGTH, {}},
        ChunkCase{"SizeBeyond32Bits", {"100000000\r\n"}, IOT_E_RX_LENGTH, {}},
        // 17 bytes before the LF: more than the size-line buffer holds.
        ChunkCase{"SizeLineTooLong", {"0000000000000001", "\r\n"}, IOT_E_RX_LENGTH, {}},
        ChunkCase{"DataNotFollowedByCrLf", {"3\r\nabcX\r\n"}, IOT_E_RX_LENGTH, {"abc"}},
        ChunkCase{"DataFollowedByCrWithoutLf", {"3\r\nabc\rX"}, IOT_E_RX_LENGTH, {"abc"}}),
    [](const ::testing::TestParamInfo<ChunkCase>& info) { return info.param.name; });

TEST(HttpChunksSink, ANonZeroAnswerStopsTheDecoderWithIt) {
    iot_http_chunk_decoder decoder{};
    Sink sink;
    sink.answer = 7;
    std::string piece = "3\r\nabc\r\n3\r\ndef\r\n0\r\n\r\n";
    EXPECT_EQ(iot_http_decode_chunks(&decoder, &piece[0], piece.size(), Collect, &sink), 7);
    EXPECT_EQ(sink.data, std::vector<std::string>{"abc"});
}

TEST(HttpChunksSink, ABodyBeyond4GbIsRefused) {
    // As if 4 GB less one byte had come already: a chunk of 1 still fits, none beyond it.
    iot_http_chunk_decoder decoder{};
    Sink sink;
    decoder.decoded = 0xFFFFFFFEu;
    std::string piece = "1\r\nx\r\n1\r\n";
    EXPECT_EQ(iot_http_decode_chunks(&decoder, &piece[0], piece.size(), Collect, &sink),
              IOT_E_RX_LENGTH);
    EXPECT_EQ(sink.data, std::vector<std::string>{"x"});
}

}  // namespace
