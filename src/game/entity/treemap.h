// The ordered maps live with the other containers.
#pragma once

#include "utils/treemap.h"
