#pragma once

#include "Haulmaster.h"
#include "ZoRef.h"

// Tests hold engines and items the way the engine holds its own references,
// so that a failed assertion still releases them.
using EngineRef = ZoRef<CQNHaulmaster>;
using ItemRef = ZoRef<ITransferItem>;

inline EngineRef newEngine() {
    return EngineRef::adopt(static_cast<CQNHaulmaster*>(CQNHaulmaster::createCQNHaulmaster()));
}
