// The engine's public API, whole: the one header a game written against the
// API alone needs (the demo, built with the engine, includes the headers of
// the areas it uses). Every family's handles (the store's objects, the
// world, animation, geometry and media, sound, the application, its screen
// and layers) and the result codes they answer; nothing of their
// implementation.
#pragma once

#include "api/zy.h"
#include "api/apicaps.h"
#include "apisound/apimic.h"
#include "sound/soundapi.h"
#include "sound/speakerset.h"
#include "app/application.h"
#include "app/cameralayer.h"
#include "app/imagelayer.h"
#include "app/layer.h"
#include "app/reactors.h"
#include "app/screenapi.h"
#include "app/statslayer.h"
#include "app/textlayer.h"
#include "utils/result.h"
