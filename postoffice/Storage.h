#pragma once
// Inside the library: what a CStorage refers to.
#include "postoffice/Database.h"

namespace po {

class StorageImpl {
public:
    StorageImpl(std::shared_ptr<Database> d, int64_t s) : db(std::move(d)), storage(s) {}
    std::shared_ptr<Database> db;
    int64_t storage; // a user id, or SystemStorageKey(kind)
};

} // namespace po
