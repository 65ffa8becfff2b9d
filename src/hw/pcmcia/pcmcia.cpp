// The abstract PC Card type, from which the cards that go into PCMCIA sockets derive.

#include "hw/pcmcia/pcmcia.h"

namespace zova {
namespace {

const TypeRegistration<PCMCIACard, PCMCIACardClass> pcmcia_card_type{{
    .name = TYPE_PCMCIA_CARD,
    .parent = TYPE_DEVICE,
    .abstract = true,
}};

}  // namespace
}  // namespace zova
