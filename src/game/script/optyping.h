// Static kinds of operator results: what the script checker predicts an
// operator yields from the operator code and the static kinds of its
// operands. A prediction only: nothing is refused, and 0 means the kind is
// known only at run time.
#pragma once

#include "utils/types.h"

namespace Zy {

s32 unaryOperatorKind(s32 op, s32 operand);
s32 binaryOperatorKind(s32 op, s32 left, s32 right);

}  // namespace Zy
