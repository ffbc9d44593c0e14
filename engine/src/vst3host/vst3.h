// The VST 3 plug-in interface as this host speaks it, written here from
// the published interface descriptions: the records at their sizes, the
// operations of every interface in their order (each table starts with
// queryInterface, addRef and release), UTF-16 text as char16_t. No SDK is
// used; nothing here has been checked against a real plug-in, since no
// bundle is ever loaded on this build.
//
// Result codes are the Windows values; the standard's other builds use
// other numbers, which matters only once bundles load.
#pragma once

#include <cstdint>

namespace marbulon::engine::vst3 {

using tresult = int32_t;
using TBool = uint8_t;
using TChar = char16_t;
using FIDString = const char*;
using ParamID = uint32_t;
using ParamValue = double;
using SpeakerArrangement = uint64_t;
using String128 = TChar[128];
using TUID = char[16];

// A yes/no answer shares its codes with success: true is the same 0 as kResultOk and false is 1.
// Compare a result with a code, since using it as a bool would read backwards.
inline constexpr tresult kResultOk = 0;
inline constexpr tresult kResultTrue = 0;
inline constexpr tresult kResultFalse = 1;
// The top bit is set, so as int32_t the error codes are negative: 0x80070057 becomes -2147024809.
// A test for below zero finds them but lets kResultFalse through.
inline constexpr tresult kInvalidArgument = tresult(0x80070057u);
inline constexpr tresult kNotImplemented = tresult(0x80004001u);
inline constexpr tresult kNoInterface = tresult(0x80004002u);
inline constexpr tresult kOutOfMemory = tresult(0x8007000Eu);

// The interface ids, all in one place (vst3_ids.cpp).
namespace iid {
// Byte arrays that share their names with the interface classes below. Without extern, a const at
// namespace scope would be private to each source that includes this header.
extern const TUID FUnknown, IPluginBase, IPluginFactory, IPluginFactory2, IComponent, IAudioProcessor,
    IEditController, IConnectionPoint, IMidiMapping, IBStream, IParamValueQueue, IParameterChanges, IEventList,
    IHostApplication, IMessage, IAttributeList, IComponentHandler, IPlugView;
}  // namespace iid
// Both pointers must reach 16 readable bytes, because a TUID argument decays to a bare pointer
// without a length. A null on either side gives false, even null against null.
bool same_iid(const char* a, const char* b);

enum : int32_t { kIBSeekSet = 0, kIBSeekCur = 1, kIBSeekEnd = 2 };
// The fixed 32-bit base sets the width of these both as arguments and as fields of BusInfo and
// RoutingInfo.
enum MediaType : int32_t { kAudio = 0, kEvent = 1 };
enum BusDirection : int32_t { kInput = 0, kOutput = 1 };
enum : int32_t { kRealtime = 0 };
enum : int32_t { kSample32 = 0, kSample64 = 1 };
// One bit stands for one speaker, so 3 (binary 11) means two channels.
inline constexpr SpeakerArrangement kStereo = 3;
// Lies above the MIDI controller numbers 0 to 127, so getMidiControllerAssignment can take it in
// the same argument.
inline constexpr int16_t kPitchBend = 129;

// There is no virtual destructor: it would add table entries and shift the operations declared
// after it. Objects are therefore given up through release, not delete.
class FUnknown {
 public:
  // An object with several interfaces has a separate table pointer for each, so the implementer
  // must convert to the requested interface before storing into the void pointer. A successful
  // query also adds a reference that the caller has to release.
  virtual tresult queryInterface(const TUID iid, void** obj) = 0;
  virtual uint32_t addRef() = 0;
  virtual uint32_t release() = 0;
};

class IBStream : public FUnknown {
 public:
  virtual tresult read(void* buffer, int32_t numBytes, int32_t* numBytesRead) = 0;
  virtual tresult write(void* buffer, int32_t numBytes, int32_t* numBytesWritten) = 0;
  virtual tresult seek(int64_t pos, int32_t mode, int64_t* result) = 0;
  virtual tresult tell(int64_t* pos) = 0;
};

// The changes of one parameter within one block, as points of sample offset and value.
// IParameterChanges holds one such queue per changed parameter.
class IParamValueQueue : public FUnknown {
 public:
  virtual ParamID getParameterId() = 0;
  virtual int32_t getPointCount() = 0;
  virtual tresult getPoint(int32_t index, int32_t* sampleOffset, ParamValue* value) = 0;
  virtual tresult addPoint(int32_t sampleOffset, ParamValue value, int32_t* index) = 0;
};

class IParameterChanges : public FUnknown {
 public:
  virtual int32_t getParameterCount() = 0;
  virtual IParamValueQueue* getParameterData(int32_t index) = 0;
  virtual IParamValueQueue* addParameterData(const ParamID* id, int32_t* index) = 0;
};

struct NoteOnEvent {
  int16_t channel;
  int16_t pitch;
  float tuning;
  float velocity;
  int32_t length;
  int32_t noteId;
};
// Not a prefix of NoteOnEvent: velocity sits at byte 4 here but at byte 8 there, where tuning
// comes first. Read the member that Event::type names.
struct NoteOffEvent {
  int16_t channel;
  int16_t pitch;
  float velocity;
  int32_t noteId;
  float tuning;
};
enum : uint16_t { kNoteOnEvent = 0, kNoteOffEvent = 1 };
// The fields before the union take 20 bytes and are padded to 24, since the union is aligned to 8;
// its 24 bytes bring the record to 48.
struct Event {
  int32_t busIndex;
  int32_t sampleOffset;
  double ppqPosition;
  uint16_t flags;
  uint16_t type;
  union {
    NoteOnEvent noteOn;
    NoteOffEvent noteOff;
    // noteOn needs only 20 bytes with 4-byte alignment, so without this member Event would shrink
    // to 40 bytes and an array of events would be walked at the wrong stride.
    struct {  // the largest of the other kinds: two words and a pointer
      uint32_t a, b;
      uint64_t c;
      const void* p;
    } other;
  };
};
static_assert(sizeof(Event) == 48);

class IEventList : public FUnknown {
 public:
  virtual int32_t getEventCount() = 0;
  virtual tresult getEvent(int32_t index, Event* e) = 0;
  virtual tresult addEvent(Event* e) = 0;
};

class IAttributeList : public FUnknown {
 public:
  using AttrID = const char*;
  virtual tresult setInt(AttrID id, int64_t value) = 0;
  virtual tresult getInt(AttrID id, int64_t* value) = 0;
  virtual tresult setFloat(AttrID id, double value) = 0;
  virtual tresult getFloat(AttrID id, double* value) = 0;
  virtual tresult setString(AttrID id, const TChar* string) = 0;
  // The size counts bytes, not characters: a String128 buffer is passed as 256.
  virtual tresult getString(AttrID id, TChar* string, uint32_t sizeInBytes) = 0;
  virtual tresult setBinary(AttrID id, const void* data, uint32_t sizeInBytes) = 0;
  // Unlike getString, which fills the caller's buffer, this stores a pointer to the data and its
  // size in bytes.
  virtual tresult getBinary(AttrID id, const void** data, uint32_t* sizeInBytes) = 0;
};

class IMessage : public FUnknown {
 public:
  virtual FIDString getMessageID() = 0;
  virtual void setMessageID(FIDString id) = 0;
  virtual IAttributeList* getAttributes() = 0;
};

class IHostApplication : public FUnknown {
 public:
  virtual tresult getName(TChar* name) = 0;  // String128
  // Both ids are 16 raw bytes rather than text, so they may contain zeros and must not go through
  // string functions.
  virtual tresult createInstance(const char* cid, const char* iid, void** obj) = 0;
};

class IComponentHandler : public FUnknown {
 public:
  // An edit is bracketed: beginEdit, then performEdit for the values, then endEdit, with the same
  // id throughout.
  virtual tresult beginEdit(ParamID id) = 0;
  virtual tresult performEdit(ParamID id, ParamValue valueNormalized) = 0;
  virtual tresult endEdit(ParamID id) = 0;
  virtual tresult restartComponent(int32_t flags) = 0;
};

struct PFactoryInfo {
  char vendor[64];
  char url[256];
  char email[128];
  int32_t flags;
};
struct PClassInfo {
  TUID cid;
  int32_t cardinality;
  char category[32];
  char name[64];
};
struct PClassInfo2 {
  TUID cid;
  int32_t cardinality;
  char category[32];
  char name[64];
  uint32_t classFlags;
  char subCategories[128];
  char vendor[64];
  char version[64];
  char sdkVersion[64];
};
// Chars and 4-byte integers at offsets divisible by 4 leave no padding, so the sizes are plain
// sums: 16 + 4 + 32 + 64 = 116 for PClassInfo. PClassInfo2 repeats those fields and adds 4 + 128 +
// 3 * 64 to reach 440.
static_assert(sizeof(PClassInfo) == 116 && sizeof(PClassInfo2) == 440 && sizeof(PFactoryInfo) == 452);

class IPluginFactory : public FUnknown {
 public:
  virtual tresult getFactoryInfo(PFactoryInfo* info) = 0;
  virtual int32_t countClasses() = 0;
  virtual tresult getClassInfo(int32_t index, PClassInfo* info) = 0;
  // Takes the cid found through getClassInfo and the id of the wanted interface, both as 16 raw
  // bytes despite the string type.
  virtual tresult createInstance(FIDString cid, FIDString iid, void** obj) = 0;
};

// Its operation follows the seven table entries of IPluginFactory. Reach it through
// queryInterface, as a cast from a plain factory could call past the end of its table.
class IPluginFactory2 : public IPluginFactory {
 public:
  virtual tresult getClassInfo2(int32_t index, PClassInfo2* info) = 0;
};

class IPluginBase : public FUnknown {
 public:
  // Comes before other use of the object, and terminate comes before the last release.
  virtual tresult initialize(FUnknown* context) = 0;
  virtual tresult terminate() = 0;
};

struct BusInfo {
  MediaType mediaType;
  BusDirection direction;
  int32_t channelCount;
  String128 name;
  int32_t busType;
  uint32_t flags;
};
struct RoutingInfo {
  MediaType mediaType;
  int32_t busIndex;
  int32_t channel;
};

class IComponent : public IPluginBase {
 public:
  // The id written here goes to the factory's createInstance to make the matching IEditController.
  virtual tresult getControllerClassId(char* classId) = 0;  // TUID
  virtual tresult setIoMode(int32_t mode) = 0;
  virtual int32_t getBusCount(MediaType type, BusDirection dir) = 0;
  virtual tresult getBusInfo(MediaType type, BusDirection dir, int32_t index, BusInfo* bus) = 0;
  virtual tresult getRoutingInfo(RoutingInfo* inInfo, RoutingInfo* outInfo) = 0;
  virtual tresult activateBus(MediaType type, BusDirection dir, int32_t index, TBool state) = 0;
  virtual tresult setActive(TBool state) = 0;
  virtual tresult setState(IBStream* state) = 0;
  // What this writes can be given to setState later or to the controller's setComponentState. The
  // stream must be moved back to its start before it is read.
  virtual tresult getState(IBStream* state) = 0;
};

struct ProcessSetup {
  int32_t processMode;
  int32_t symbolicSampleSize;
  int32_t maxSamplesPerBlock;
  double sampleRate;
};

struct AudioBusBuffers {
  int32_t numChannels;
  uint64_t silenceFlags;
  // symbolicSampleSize in ProcessData decides which pointer is meant: kSample32 for the float one,
  // kSample64 for the double one.
  union {
    float** channelBuffers32;
    double** channelBuffers64;
  };
};

struct Chord {
  uint8_t keyNote;
  uint8_t rootNote;
  int16_t chordMask;
};
struct FrameRate {
  uint32_t framesPerSecond;
  uint32_t flags;
};
struct ProcessContext {
  enum : uint32_t {
    kPlaying = 1 << 1,
    kProjectTimeMusicValid = 1 << 9,
    kTempoValid = 1 << 10,
    kTimeSigValid = 1 << 13,
    kContTimeValid = 1 << 17,
  };
  // Bits from the enum above. Apart from kPlaying they tell which fields may be read: playing with
  // a valid tempo only is 2 + 1024 = 1026.
  uint32_t state;
  double sampleRate;
  int64_t projectTimeSamples;
  int64_t systemTime;
  int64_t continousTimeSamples;
  double projectTimeMusic;
  double barPositionMusic;
  double cycleStartMusic;
  double cycleEndMusic;
  double tempo;
  int32_t timeSigNumerator;
  int32_t timeSigDenominator;
  Chord chord;
  int32_t smpteOffsetSubframes;
  FrameRate frameRate;
  int32_t samplesToNextClock;
};

// inputs and outputs point to numInputs and numOutputs bus records, and numSamples may not exceed
// the maxSamplesPerBlock given to setupProcessing.
struct ProcessData {
  int32_t processMode;
  int32_t symbolicSampleSize;
  int32_t numSamples;
  int32_t numInputs;
  int32_t numOutputs;
  AudioBusBuffers* inputs;
  AudioBusBuffers* outputs;
  IParameterChanges* inputParameterChanges;
  IParameterChanges* outputParameterChanges;
  IEventList* inputEvents;
  IEventList* outputEvents;
  ProcessContext* processContext;
};

// Call order matters across two interfaces: setupProcessing while the component is inactive, then
// IComponent::setActive, then setProcessing, then process.
class IAudioProcessor : public FUnknown {
 public:
  virtual tresult setBusArrangements(SpeakerArrangement* inputs, int32_t numIns, SpeakerArrangement* outputs,
                                     int32_t numOuts) = 0;
  virtual tresult getBusArrangement(BusDirection dir, int32_t index, SpeakerArrangement* arr) = 0;
  virtual tresult canProcessSampleSize(int32_t symbolicSampleSize) = 0;
  virtual uint32_t getLatencySamples() = 0;
  virtual tresult setupProcessing(ProcessSetup* setup) = 0;
  virtual tresult setProcessing(TBool state) = 0;
  virtual tresult process(ProcessData* data) = 0;
  virtual uint32_t getTailSamples() = 0;
};

struct ParameterInfo {
  ParamID id;
  String128 title;
  String128 shortTitle;
  String128 units;
  // 0 means a continuous parameter; n means n + 1 positions, so 3 gives the normalized values 0,
  // 1/3, 2/3 and 1.
  int32_t stepCount;
  ParamValue defaultNormalizedValue;
  int32_t unitId;
  int32_t flags;
};

// Declares no operations of its own, so through this type a view can only be queried, referenced
// and released.
class IPlugView : public FUnknown {};

// setState and getState have the same signatures as in IComponent, so a class deriving from both
// would serve both with one override. setComponentState takes the component's state, setState the
// controller's own.
class IEditController : public IPluginBase {
 public:
  virtual tresult setComponentState(IBStream* state) = 0;
  virtual tresult setState(IBStream* state) = 0;
  virtual tresult getState(IBStream* state) = 0;
  virtual int32_t getParameterCount() = 0;
  virtual tresult getParameterInfo(int32_t paramIndex, ParameterInfo* info) = 0;
  // No length is passed, so the buffer must have room for a whole String128.
  virtual tresult getParamStringByValue(ParamID id, ParamValue valueNormalized, TChar* string) = 0;
  virtual tresult getParamValueByString(ParamID id, TChar* string, ParamValue* valueNormalized) = 0;
  virtual ParamValue normalizedParamToPlain(ParamID id, ParamValue valueNormalized) = 0;
  virtual ParamValue plainParamToNormalized(ParamID id, ParamValue plainValue) = 0;
  virtual ParamValue getParamNormalized(ParamID id) = 0;
  virtual tresult setParamNormalized(ParamID id, ParamValue value) = 0;
  virtual tresult setComponentHandler(IComponentHandler* handler) = 0;
  virtual IPlugView* createView(FIDString name) = 0;
};

class IConnectionPoint : public FUnknown {
 public:
  // Links one direction only; joining a component and its controller takes a call on each side.
  virtual tresult connect(IConnectionPoint* other) = 0;
  virtual tresult disconnect(IConnectionPoint* other) = 0;
  virtual tresult notify(IMessage* message) = 0;
};

class IMidiMapping : public FUnknown {
 public:
  virtual tresult getMidiControllerAssignment(int32_t busIndex, int16_t channel, int16_t midiControllerNumber,
                                              ParamID* id) = 0;
};

}  // namespace marbulon::engine::vst3
