#pragma once
// The picture path: decoded pictures are turned upright, deinterlaced and
// handed to the frame hooks; then each encoded video output's picture graph
// crops, scales, runs the user's chain, pads and, at a constant rate, drops
// and repeats them into the rate's slots; each picture that leaves is
// placed on the encoder's clock and encoded.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "PictureColours.h"
#include "PictureGraph.h"
#include "Stage.h"
#include "binding/Orientation.h"

class TPicturePath : TStage {
 public:
  TPicturePath(TCustomFFmpeg& job, TTranscode& transcode);

  // Builds the output's graph for the source's pictures and fits the
  // encoder's size to what it gives; raises when it cannot be made.
  void Configure(InputStream& input, OutputStream& output);
  bool HasGraph(const OutputStream& output) const;
  // The filter text that shapes the source's decoded pictures as the
  // output's were shaped: the turn upright, the deinterlacing, the chain,
  // the pads and the rate step (the hooks aside). Empty without a graph.
  std::string ReferenceChain(const OutputStream& output);
  // The output keeps the source's HDR pictures as they are.
  bool KeepsHdr(const OutputStream& output) const;

  // The size, aspect and turn of an input stream's pictures.
  void OpenInput(const InputStream& input, const TOrientation& orientation);
  // A decoded picture, before any output sees it: turned upright,
  // deinterlaced and through the hooks.
  void Prepare(const InputStream& input, AVFrame* picture);
  // The picture (none: the end of the input) through the graph of every
  // output of the input; every picture a graph gives is fed to its output.
  int Filter(InputStream& input, int inputIndex, AVFrame* picture);
  // One picture a graph gave, encoded at its place.
  void Write(OutputStream& output, AVFrame* picture, int& frameSize);
  void Drain(OutputStream& output);

 private:
  // The pictures of an input stream as they come out of the decoder and
  // are turned upright.
  struct TPictureInput {
    TOrientation Orientation;  // how the stored pictures are turned for display
    TPictureGraph Upright;     // the turn, rebuilt when the decoder changes its pictures
    int Width = 0;
    int Height = 0;
    AVRational Aspect{0, 1};  // sample aspect ratio
    float Quality = 0;        // of the last decoded picture, lambda units
  };
  struct TPictureOutput {
    TPictureGraph Graph;
    TFramePtr Picture;      // the shaped picture last taken out of the graph
    TFramePtr LastPicture;  // the one before, held to tell the rate step's repeats
    int ChainWidth = 0;     // the size pictures enter the user's chain with
    int ChainHeight = 0;
    TColourPlan Colours;
    double PeakNits = 0;       // the source's brightest light, for tone mapping
    std::string ShapingChain;  // the graph's text, chain and tail
    std::string ReferenceChain;
    bool RateStep = false;      // the graph fills the slots of a constant rate
    bool Repeated = false;      // Picture repeats LastPicture
    int64_t PicturesIn = 0;     // into the graph
    int64_t PicturesOut = 0;    // out of it, repeats not counted
    int64_t RateStepDrops = 0;  // counted in the statistics so far
    // Where the last picture handed to the graph ends, on the graph's clock.
    int64_t PicturesEndPts = AV_NOPTS_VALUE;
  };
  TPictureOutput& Of(const OutputStream& output);
  TPictureInput& In(const InputStream& input);

  void TurnUpright(const InputStream& input, AVFrame* picture);
  void PreProcess(const InputStream& input, AVFrame* picture);
  // The quantiser the source picture was coded with, in lambda units.
  static float SourcePictureQuality(const AVFrame* picture);

  // Deinterlacing and hooks.
  bool DeinterlacePicture(AVFrame* picture);
  void DecideHookModules(int64_t pts);
  void DecideByHookRanges(int64_t pts);
  AVFrame* HookWorkingCopy(const AVFrame* picture);
  void RunCustomHook(AVFrame* working, int64_t pts);
  void PrepareHookBitmap(int width, int height);
  AVFrame* HookRgbPicture(AVFrame* working);
  bool ConvertFromHookRgb(AVFrame* rgb, AVFrame* working);
  void RunHookModules(AVFrame* working, int64_t pts) const;
  bool HandOnHookedPicture(AVFrame* picture, AVFrame* working);
  void SwitchOffHooks();
  // Graphs.
  std::string PictureGraphDescription(const OutputStream& output, int width, int height,
                                      int pixFmt);
  bool BuildFilterChain(const OutputStream& output, const TPictureFormat& format);
  void PlanColours(const InputStream& input, const OutputStream& output);
  // colourOptions: the scaler's change of matrix and range.
  std::string ColourSteps(const OutputStream& output, const std::string& colourOptions,
                          bool resized, bool converted);
  [[noreturn]] static void FailOpeningFilters(const std::string& reason);
  void KeepDisplayAspect(const OutputStream& output, int width, int height);
  int SendToPictureGraph(const InputStream& input, const OutputStream& output, AVFrame* picture);
  int GetFilteredPicture(const OutputStream& output, int64_t& pts);
  int PassThroughChain(InputStream& input, int inputIndex, OutputStream& output, AVFrame* picture);
  void NoteLeavingPicture(const OutputStream& output, const AVFrame* picture);
  void NoteRateStepDrops(const OutputStream& output);
  // Placing and encoding.
  bool AtConstantRate(const OutputStream& output) const;
  std::optional<int64_t> PictureSlot(OutputStream& output, const AVFrame* picture);
  int EncodePicture(const OutputStream& output, AVFrame* picture);
  void KeepLastPicture(const OutputStream& output, const AVFrame* picture);

  std::vector<TPictureOutput> outputs_;  // by output index
  std::vector<TPictureInput> inputs_;    // by input stream index
  TPictureGraph deinterlacer_;           // "pp=fd" on the decoded pictures
};
