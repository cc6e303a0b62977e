// Whether a stored class description fits the native class that an object
// is restored into. A field-by-field restore writes each stored value where
// the description lays it out; a description from a damaged or hostile file
// must not put one anywhere other than where the native class keeps a
// stored field of that kind. What the native class really is comes from its
// declaration (classdecl.h), walked by the same walker.
#pragma once

#include "utils/types.h"
#include "utils/zstring.h"

class ZytMetaObject;

// ZY_OK when a restore by the stored description into the native class
// named writes each value onto a stored field of the same kind, zeroes only
// bytes of its fields, and lays out every pointee it makes or fills as the
// native class does (the same element class, size and count, the same
// field giving the count). Otherwise logs why and answers ZY_E_CORRUPT. A
// native class without a declaration is not checked here: only its size
// bounds the walk. A description found to fit the native class of its own
// name (or to have none to fit) is not walked again.
ZyResult checkNativeFit(ZytMetaObject* stored, const String& nativeName);

// Whether the native class named is base or derives from it, as their
// declarations say; true when base has no declaration.
bool nativeIsA(const String& name, const String& base);

// The description of a declared native class, built from its declaration
// on first use and kept for the run; null for a class without one. It is
// no object of the store: it is never entered, saved or unloaded.
ZytMetaObject* declaredDescription(const String& name);
