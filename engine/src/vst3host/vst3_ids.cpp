/*
 * Supplies the bytes of the interface ids declared in vst3.h and the comparison used to recognise
 * them. A macro spreads four 32-bit words over sixteen chars, and same_iid compares those sixteen
 * bytes as they lie in memory. An id received from elsewhere therefore matches only if it has the
 * same byte order.
 */
#include <cstring>

#include "engine/src/vst3host/vst3.h"

namespace marbulon::engine::vst3 {

// Each id is four 32-bit words written out high byte first.
#define MARBULON_VST3_IID(name, a, b, c, d)                                                                        \
  const TUID iid::name = {char((a) >> 24), char((a) >> 16), char((a) >> 8), char(a), char((b) >> 24),              \
                          char((b) >> 16), char((b) >> 8), char(b), char((c) >> 24), char((c) >> 16), char((c) >> 8), \
                          char(c), char((d) >> 24), char((d) >> 16), char((d) >> 8), char(d)};

// The first word of IPluginBase, 0x22888DDB, becomes the bytes 22, 88, 8D, DB. The char casts are
// needed because a braced list rejects constants that do not fit, such as DB in a signed char. The
// qualified iid:: name ties each definition to its extern declaration, so an id missing from the
// header does not compile.
MARBULON_VST3_IID(FUnknown, 0x00000000u, 0x00000000u, 0xC0000000u, 0x00000046u)
MARBULON_VST3_IID(IPluginBase, 0x22888DDBu, 0x156E45AEu, 0x8358B348u, 0x08190625u)
MARBULON_VST3_IID(IPluginFactory, 0x7A4D811Cu, 0x52114A1Fu, 0xAED9D2EEu, 0x0B43BF9Fu)
MARBULON_VST3_IID(IPluginFactory2, 0x0007B650u, 0xF24B4C0Bu, 0xA464EDB9u, 0xF00B2ABBu)
MARBULON_VST3_IID(IComponent, 0xE831FF31u, 0xF2D54301u, 0x928EBBEEu, 0x25697802u)
MARBULON_VST3_IID(IAudioProcessor, 0x42043F99u, 0xB7DA453Cu, 0xA569E79Du, 0x9AAEC33Du)
MARBULON_VST3_IID(IEditController, 0xDCD7BBE3u, 0x7742448Du, 0xA874AACCu, 0x979C759Eu)
MARBULON_VST3_IID(IConnectionPoint, 0x70A4156Fu, 0x6E6E4026u, 0x989148BFu, 0xAA60D8D1u)
MARBULON_VST3_IID(IMidiMapping, 0xDF0FF9F7u, 0x49B74669u, 0xB63AB732u, 0x7ADBF5E5u)
MARBULON_VST3_IID(IBStream, 0xC3BF6EA2u, 0x30994752u, 0x9B6BF990u, 0x1EE33E9Bu)
MARBULON_VST3_IID(IParamValueQueue, 0x01263A18u, 0xED074F6Fu, 0x98C9D356u, 0x4686F9BAu)
MARBULON_VST3_IID(IParameterChanges, 0xA4779663u, 0x0BB64A56u, 0xB44384A8u, 0x466FEB9Du)
MARBULON_VST3_IID(IEventList, 0x3A2C4214u, 0x346349FEu, 0xB2C4F397u, 0xB9695A44u)
MARBULON_VST3_IID(IHostApplication, 0x58E595CCu, 0xDB2D4969u, 0x8B6AAF8Cu, 0x36A664E5u)
MARBULON_VST3_IID(IMessage, 0x936F033Bu, 0xC6C047DBu, 0xBB0882F8u, 0x13C1E613u)
MARBULON_VST3_IID(IAttributeList, 0x1E5F0AEBu, 0xCC7F4533u, 0xA2544011u, 0x38AD5EE4u)
MARBULON_VST3_IID(IComponentHandler, 0x93A0BEA3u, 0x0BD045DBu, 0x8E890B0Cu, 0xC1E46AC6u)
MARBULON_VST3_IID(IPlugView, 0x5BC32507u, 0xD06049EAu, 0xA6151B52u, 0x2B755B29u)

#undef MARBULON_VST3_IID

bool same_iid(const char* a, const char* b) { return a && b && std::memcmp(a, b, 16) == 0; }

}  // namespace marbulon::engine::vst3
