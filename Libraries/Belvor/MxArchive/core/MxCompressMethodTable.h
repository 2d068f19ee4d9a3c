#pragma once
// The methods the toolkit offers, in the order the session lists them; the entry with id
// MX_CM_END ends the table.
#include "MxArchive/MxCompressMethod.h"

void mxLoadCompressMethodTable();
const MxCompressMethod* mxCompressMethodTable();
