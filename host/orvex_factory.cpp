// The format factory: format list, image creation, the host's capability query.
#include "host/orvex_factory.h"

#include <memory>
#include <new>

#include "host/orvex_image.h"

void OrvexFactory::GetFormats(FormatDescArray& formats) {
    formats.Add(FormatDesc(kFormatName, kFormatFilter));
}

Image* OrvexFactory::CreateImage(LPCSTR path) {
    // Construction failures are the factory's to absorb: the host gets null. The
    // host's own exceptions travel by pointer and are deleted here.
    try {
        return new OrvexImage(path);
    } catch (CException* e) {
        e->Delete();
    } catch (...) {
    }
    return nullptr;
}

int OrvexFactory::Query(int, LPVOID) { return 1; }
