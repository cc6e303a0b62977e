/*
 * Declares ZytGeom's stored form: one field, the capability word.
 */
#include "world/geomstub.h"

ZY_DECLARE_STORED(ZytGeom, "LZytStorable<LZytGeom;>;", ZY_NAMED_FIELD("i", "flags", m_flags))
