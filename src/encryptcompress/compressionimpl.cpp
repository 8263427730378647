#include "encryptcompress/compressionimpl.h"

// Out of line so that the interface's vtable lives in one object file.
CCompressionImpl::~CCompressionImpl() = default;
