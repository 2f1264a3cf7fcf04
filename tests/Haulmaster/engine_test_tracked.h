#pragma once

#include "CTransferItem.h"

// Items that tell when they are destroyed, so reference counts can be checked
// by the release that ends them.
template <typename Base> class Tracked : public Base {
public:
    explicit Tracked(bool& destroyed) : mDestroyed(destroyed) {}
    ~Tracked() override { mDestroyed = true; }

private:
    bool& mDestroyed;
};

using TrackedItem = Tracked<CTransferItem>;
using TrackedContainer = Tracked<CTransferItemContainer>;
