#include "service_foundation.hpp"

namespace nimbrel::service_foundation {

void add_construction(ClassBuilder& b, const Context& c) {
    (void)b;
    (void)c;
}

}  // namespace nimbrel::service_foundation
