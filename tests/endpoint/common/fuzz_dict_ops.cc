/*
 * fuzz_dict_ops.cc - random insert, remove and lookup sequences on a
 * string-keyed dictionary with destroyers, checked step by step against a
 * std::map; one byte chooses the real string hash or a weak one whose keys
 * collide (displacement, growth, and insertions that fail at the size
 * bound or at once, when two keys already share both hashes). Every text is counted: none may leak or be freed twice.
 */
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>

#include "counting_allocator.h"
#include "kc_dict.h"

namespace ca = counting_allocator;

namespace {

// Six bits of each hash: keys collide in small tables and growth stops
// separating them at 64 slots a table.
uint32_t weak_hash(const void *key, int kind)
{
    return KC__dict_str_hash(key, kind) & 0x3F;
}

const KC__DictOps kStrongOps = {KC__dict_str_hash, KC__dict_str_equal, KC__dict_str_destroy,
                                KC__dict_str_destroy};
const KC__DictOps kWeakOps = {weak_hash, KC__dict_str_equal, KC__dict_str_destroy,
                              KC__dict_str_destroy};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 1)
        return 0;
    ca::reset();
    KC__Dict d;
    KC__dict_init(&d, &ca::object, (data[0] & 1) ? &kWeakOps : &kStrongOps);
    std::map<std::string, std::string> model;
    size_t at = 1;
    unsigned serial = 0;
    int refused = 0;
    // A refusal tries every table size up to the bound: a few suffice.
    while (at + 2 <= size && refused < 4) {
        uint8_t op = data[at] % 3;
        // Keys of one to three characters from a small alphabet.
        uint8_t k = data[at + 1];
        std::string key(1 + k % 3, 'a');
        key[0] = (char)('a' + (k >> 2) % 8);
        key[key.size() - 1] = (char)('a' + (k >> 5));
        at += 2;
        if (op == 0) {
            std::string value = "v" + std::to_string(serial++);
            char *kc = KC__allocator_strdup(&ca::object, key.c_str());
            char *vc = KC__allocator_strdup(&ca::object, value.c_str());
            int status = KC__dict_insert(&d, kc, vc);
            if (status == 0)
                model[key] = value;
            else if (status != 2 || model.count(key))
                abort(); // only a new key can be refused
            else
                refused++;
        } else if (op == 1) {
            int removed = KC__dict_remove(&d, key.c_str());
            if (removed != (int)model.erase(key))
                abort();
        } else {
            void *v = nullptr;
            int found = KC__dict_lookup_full(&d, key.c_str(), &v);
            auto it = model.find(key);
            if (found != (it != model.end()))
                abort();
            if (found && it->second != static_cast<const char *>(v))
                abort();
        }
        if (KC__dict_count(&d) != model.size())
            abort();
    }
    for (const auto &[key, value] : model)
        if (!KC__dict_lookup(&d, key.c_str()) ||
            value != static_cast<const char *>(KC__dict_lookup(&d, key.c_str())))
            abort();
    KC__dict_destroy(&d);
    if (ca::live() != 0)
        abort();
    return 0;
}
