#pragma once
// The mux stage: metadata and headers of the outputs, the bitstream-filter
// chain of each output stream, the interleaving writer, copied packets, and
// the trailers.
#include <cstdint>
#include <vector>

#include "Stage.h"

class TMuxStage : TStage {
 public:
  TMuxStage(TCustomFFmpeg& job, TTranscode& transcode);

  void CopyMetaData();
  // Cover art: every output file whose container keeps a cover gets the
  // first attached picture of the inputs as a stream of its own, after the
  // others; its one packet follows the header. Outputs that cannot keep it
  // go without, with a log line.
  void AddCovers();
  void AddAttachments();
  void WriteCovers();
  // The first input's chapters go to the outputs whose container keeps
  // them (MP4, QuickTime, Matroska, WebM), shifted by the start time ("ss")
  // and cut at the recording time ("t").
  void CopyChapters();
  void CreateBitstreamFilters(const OutputStream& output);
  void WriteHeaders();
  void DumpOutput(int fileIndex);
  // A packet of the output's stream, in its time base, through its filters;
  // under the transcode's output lock, as encoders on threads of their own
  // write too.
  void Write(const OutputStream& output, AVPacket* packet);
  // A packet of a copied stream, retimed from its source's clock.
  void CopyPacket(OutputStream& output, InputStream& input, const AVPacket* packet, int dataSize);
  void WriteTrailers();
  // A file with a header and no picture or sound is no output: raises.
  void RefuseEmptyOutputs() const;
  // End of the last packet handed to the muxer, in the stream's time base.
  // For an output encoded on a thread of its own, read under the output lock.
  int64_t Position(const OutputStream& output) const;

 private:
  struct TMuxedStream {
    std::vector<TBsfPtr> Filters;          // in the order they run
    std::vector<TPacketPtr> FilterOutput;  // one reused output packet per filter
    int64_t Position = 0;
    int64_t PacketsWritten = 0;
  };
  TMuxedStream& Of(const OutputStream& output);
  void FilterAndWrite(const OutputStream& output, AVPacket* packet, size_t stage);
  void WriteFiltered(const OutputStream& output, AVPacket* packet);
  struct TCover {
    int File = 0;
    int Stream = 0;                     // in the output file
    const AVPacket* Picture = nullptr;  // the input stream's attached picture
  };
  std::string CoverRefusal(const AVFormatContext* output, const InputStream& cover) const;
  static void AttachCover(AVStream* stream, const AVPacket& picture);
  static void CommentCover(AVFormatContext* output, const InputStream& cover);
  std::vector<TCover> covers_;
  // What the bitstream filters refused while the output lock was held.
  std::vector<std::string> filterFailures_;
  std::string BsfFailureText(const AVBitStreamFilter* filter, const OutputStream& output,
                             int code) const;

  std::vector<TMuxedStream> streams_;  // by output index
};
