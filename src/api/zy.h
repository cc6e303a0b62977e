// The public engine API: one-word handles on every engine object.
#pragma once

#include "api/apiconcept.h"
#include "api/apiquery.h"
#include "api/apistring.h"
#include "api/clip.h"
#include "api/conceptiter.h"
#include "api/database.h"
#include "api/handle.h"
#include "api/list.h"
#include "api/objiter.h"
#include "api/typereg.h"
