#include "encryptcompress/hashmd5.h"

// Out of line so that the interface's vtable lives in one object file.
CHashMD5::~CHashMD5() = default;
