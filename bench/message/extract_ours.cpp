// Whole-process extraction with our message model: load each file given on the
// command line, decode it and extract the content of every part.
// Leaf entities only, as the peers count them. Prints files, parts and content bytes.
#include <cstdio>

#include "WkMsg.h"

namespace {

void Walk(TWkMimeEntity* e, int depth, long long& parts, long long& bytes) {
    if (e->MimeParts->GetCount() == 0) {
        TMemoryStream out;
        try {
            e->ExtractBodyStream(&out);
        } catch (const Exception&) {
            // A body that does not decode counts as nothing extracted.
        }
        ++parts;
        bytes += out.GetSize();
    }
    for (int i = 0; i < e->MimeParts->GetCount() && depth < WkMaxMimeDepth; ++i)
        Walk(e->MimeParts->GetPart(i), depth + 1, parts, bytes);
}

}  // namespace

int main(int argc, char** argv) {
    long long parts = 0, bytes = 0;
    TWkMailMessage m;
    for (int i = 1; i < argc; ++i) {
        m.LoadFromFile(argv[i]);
        Walk(&m, 0, parts, bytes);
    }
    printf("files %d parts %lld bytes %lld\n", argc - 1, parts, bytes);
    return 0;
}
