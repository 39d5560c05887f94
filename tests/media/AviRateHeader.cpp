/*
 * Loads a whole AVI file into memory, walks its RIFF chunk tree and patches the first audio
 * stream's header and wave format in place, then writes the bytes back over the file. ChunksIn
 * splits a list's data into chunks, FindList picks top-level lists by type, and StreamBytes sums
 * one stream's data chunks in the movie list to give the new length. Rewrite does every check
 * before any write, and the file is rewritten only when Rewrite succeeds.
 */
#include "AviRateHeader.h"

#include <cstdint>
#include <cstring>
#include <fstream>
#include <iterator>
#include <vector>

namespace {
using TBytes = std::vector<uint8_t>;

// Little-endian, as RIFF stores numbers; the top byte is cast before its shift so that a byte of
// 0x80 or more does not land in the sign bit of int.
uint32_t Read32(const TBytes& bytes, size_t at) {
  return bytes[at] | bytes[at + 1] << 8 | bytes[at + 2] << 16 |
         static_cast<uint32_t>(bytes[at + 3]) << 24;
}

void Write32(TBytes& bytes, size_t at, uint32_t value) {
  for (int i = 0; i < 4; ++i) bytes[at + i] = static_cast<uint8_t>(value >> (8 * i));
}

void Write16(TBytes& bytes, size_t at, uint16_t value) {
  bytes[at] = static_cast<uint8_t>(value);
  bytes[at + 1] = static_cast<uint8_t>(value >> 8);
}

bool IsId(const TBytes& bytes, size_t at, const char* id) {
  return at + 4 <= bytes.size() && std::memcmp(&bytes[at], id, 4) == 0;
}

// A chunk: its id at Start, its data from Start + 8 for Size bytes.
struct TChunk {
  size_t Start = 0;
  uint32_t Size = 0;
  size_t Data() const { return Start + 8; }
  // Data is padded to an even length: Start 12 and Size 5 give data at 20 and an end of 20 + 5 + 1
  // = 26.
  size_t End() const { return Data() + Size + (Size & 1); }
};

// The chunks inside a list whose data runs from begin to end.
std::vector<TChunk> ChunksIn(const TBytes& bytes, size_t begin, size_t end) {
  std::vector<TChunk> chunks;
  // Both the list's end and the buffer's end bound the walk, so a list size that overstates the
  // file cannot read past the bytes.
  for (size_t at = begin; at + 8 <= end && at + 8 <= bytes.size();) {
    const TChunk chunk{at, Read32(bytes, at + 4)};
    // A chunk whose padded end passes the buffer stops the walk instead of being kept, so every
    // returned chunk lies wholly inside the bytes.
    if (chunk.End() > bytes.size()) break;
    chunks.push_back(chunk);
    at = chunk.End();
  }
  return chunks;
}

// Returns a pointer into chunks, valid only while that vector lives; the first matching list wins.
const TChunk* FindList(const TBytes& bytes, const std::vector<TChunk>& chunks, const char* type) {
  for (const TChunk& chunk : chunks)
    if (IsId(bytes, chunk.Start, "LIST") && IsId(bytes, chunk.Data(), type)) return &chunk;
  return nullptr;
}

// Bytes of the stream's data chunks ("NNwb") in the movie list.
uint32_t StreamBytes(const TBytes& bytes, const TChunk& movie, int stream) {
  // Two decimal digits, then "wb": stream 3 gives "03wb".
  const char id[5] = {static_cast<char>('0' + stream / 10), static_cast<char>('0' + stream % 10),
                      'w', 'b', 0};
  uint32_t total = 0;
  // The +4 skips the list's four-byte type ("movi") before its first chunk.
  for (const TChunk& chunk : ChunksIn(bytes, movie.Data() + 4, movie.End()))
    if (IsId(bytes, chunk.Start, id)) total += chunk.Size;
  return total;
}

// Stream header fields, from its data: scale, rate, length, sample size.
constexpr size_t ScaleAt = 20, RateAt = 24, LengthAt = 32, SampleSizeAt = 44;
// Wave format fields: bytes per second, block alignment.
constexpr size_t ByteRateAt = 8, BlockAlignAt = 12;

bool Rewrite(TBytes& bytes, int bytesPerSecond, std::string& error) {
  if (!IsId(bytes, 0, "RIFF") || !IsId(bytes, 8, "AVI ")) {
    error = "not an AVI file";
    return false;
  }
  const std::vector<TChunk> top = ChunksIn(bytes, 12, bytes.size());
  const TChunk* header = FindList(bytes, top, "hdrl");
  const TChunk* movie = FindList(bytes, top, "movi");
  if (!header || !movie) {
    error = "the AVI file lacks its header or movie list";
    return false;
  }
  int stream = 0;
  // stream counts every strl list passed, so on the first audio one it equals that stream's index
  // among all streams, the NN of its data chunk ids.
  for (const TChunk& list : ChunksIn(bytes, header->Data() + 4, header->End())) {
    if (!IsId(bytes, list.Start, "LIST") || !IsId(bytes, list.Data(), "strl")) continue;
    const std::vector<TChunk> parts = ChunksIn(bytes, list.Data() + 4, list.End());
    // Needs strh first and strf second in the strl list, with "auds" at the start of the strh
    // data.
    if (parts.size() >= 2 && IsId(bytes, parts[0].Start, "strh") &&
        IsId(bytes, parts[0].Data(), "auds") && IsId(bytes, parts[1].Start, "strf")) {
      const size_t strh = parts[0].Data(), strf = parts[1].Data();
      Write32(bytes, strh + ScaleAt, 1);
      Write32(bytes, strh + RateAt, static_cast<uint32_t>(bytesPerSecond));
      // With scale 1 and a rate in bytes per second one unit is one byte, so the length is the
      // stream's total data bytes.
      Write32(bytes, strh + LengthAt, StreamBytes(bytes, *movie, stream));
      Write32(bytes, strh + SampleSizeAt, 1);
      Write32(bytes, strf + ByteRateAt, static_cast<uint32_t>(bytesPerSecond));
      Write16(bytes, strf + BlockAlignAt, 1);
      return true;
    }
    ++stream;
  }
  error = "the AVI file has no audio stream";
  return false;
}
}  // namespace

bool ClaimConstantByteRate(const std::string& fileName, int bytesPerSecond, std::string& error) {
  std::ifstream in(fileName, std::ios::binary);
  // A file that cannot be opened yields an empty buffer, which Rewrite rejects as not an AVI.
  TBytes bytes{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  in.close();
  if (!Rewrite(bytes, bytesPerSecond, error)) {
    error = fileName + ": " + error;
    return false;
  }
  // Truncation happens only after Rewrite succeeded, so a rejected file is left as it was.
  std::ofstream out(fileName, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(bytes.data()),
            static_cast<std::streamsize>(bytes.size()));
  // The stream's state after flush reports whether the write and the flush both worked.
  if (out.flush()) return true;
  error = "cannot rewrite " + fileName;
  return false;
}
