#pragma once
// mxCreateHash makes the checksums itself; every other algorithm id is a digest of a crypto
// provider. The crypto layer sits above the core, so it hands its digest maker in here when
// the library loads.
#include <cstdint>

#include "MxArchive/MxHash.h"

// Answers a new digest for the ALG_ID, or an empty pointer when it cannot make one.
using MxDigestMaker = MxPtr<MxHash> (*)(uint32_t algorithm);

// Replaces the maker (null: digests cannot be made); answers the previous one.
MxDigestMaker mxSetDigestMaker(MxDigestMaker maker);
