// discwell's directories on the file manager's devices: open, read (names
// beginning with '.' are passed over), close, make and remove.
#pragma once

#include "iopmodules/discwell/iopdiscwell.h"

namespace discwell {

void iopdirectoryOpen(const DirectoryNameParam* param, DirectoryReturn* ret);
void iopdirectoryRead(const DirectoryFdParam* param, DirectoryReadReturn* ret);
void iopdirectoryClose(const DirectoryFdParam* param, DirectoryReturn* ret);
void iopdirectoryCreate(const DirectoryNameParam* param, DirectoryReturn* ret);
void iopdirectoryDelete(const DirectoryNameParam* param, DirectoryReturn* ret);

}  // namespace discwell
