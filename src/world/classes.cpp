// The object store's standard templates, registered from the world's unit
// as from every unit that stores them; the registry keeps the first
// registration of each.
#include "kernel/kb/concept.h"
#include "kernel/store/classreg.h"
#include "kernel/store/gindex.h"
#include "kernel/store/oidinfo.h"
#include "kernel/store/svector.h"
#include "kernel/store/vol.h"

ZY_REGISTER_STORABLE_NAMED("SIntervalSet<unsigned int>", SIntervalSet)
ZY_REGISTER_STORABLE(GenericIndexTree)
ZY_REGISTER_STORABLE(VolumeRootTable)
ZY_REGISTER_STORABLE(POS<OIDInfo>)
ZY_REGISTER_STORABLE(ZytFactTree)
ZY_REGISTER_STORABLE(ZytObjectMapTree)
ZY_REGISTER_STORABLE(PS<OIDInfo>)
