// A gauge's records wired to a services table for a while, as a host wires them: the import
// table points at the table; afterwards the import table and the readouts' text buffers
// point at nothing again, as in the module image.
#pragma once

#include <initializer_list>
#include <vector>

#include "frame/elements.h"
#include "frame/linkage.h"

namespace test_support {

class WiredRecords {
  public:
    WiredRecords(ImportTable& imports, PanelServices& services,
                 std::initializer_list<StringElement*> readouts)
        : imports_(imports), readouts_(readouts) {
        imports_.services = &services;
    }
    ~WiredRecords() {
        imports_.services = nullptr;
        for (StringElement* r : readouts_) {
            r->text_buffer = nullptr;
        }
    }
    WiredRecords(const WiredRecords&) = delete;
    WiredRecords& operator=(const WiredRecords&) = delete;

  private:
    ImportTable& imports_;
    std::vector<StringElement*> readouts_;
};

} // namespace test_support
