// The two allocations every coder of the engine makes: a small control record, then its work
// area, both through the record's callbacks.
#pragma once

#include "vesk/VeskStream.h"

namespace vesk {

// Control records start with the pointer to their work area.
struct CoderControl {
    void* work;
};

// 0, or the result to give when an allocation fails; a control record that was obtained stays
// attached for the end function, which releases it.
template <class Work>
int allocateCoder(VeskStreamState* s, size_t controlSize, int noMemory, Work** work) {
    if (s->alloc == nullptr || s->free == nullptr) return VESK_ERR_ALLOC;
    auto* c = static_cast<CoderControl*>(s->alloc(s->opaque, 1, static_cast<uint32_t>(controlSize)));
    if (c == nullptr) return noMemory;
    s->internal = c;
    c->work = nullptr;
    *work = static_cast<Work*>(s->alloc(s->opaque, 1, sizeof(Work)));
    if (*work == nullptr) return noMemory;
    c->work = *work;
    return VESK_OK;
}

// Releases the work area, then the control record.
inline void releaseCoder(VeskStreamState* s) {
    auto* c = static_cast<CoderControl*>(s->internal);
    if (c != nullptr && s->free != nullptr) {
        if (c->work != nullptr) s->free(s->opaque, c->work);
        s->free(s->opaque, c);
    }
    s->internal = nullptr;
}

}  // namespace vesk
