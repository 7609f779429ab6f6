// The format factory the host asks for the formats this plug-in reads and for image
// objects.
#pragma once

#include "platform/host_library.h"

class OrvexFactory : public ImageFactory {
public:
    // The entry appended to the host's list of formats.
    static constexpr const char* kFormatName = "Orvex (*.orx)";
    static constexpr const char* kFormatFilter = "*.orx";

    OrvexFactory() = default;
    ~OrvexFactory() override = default;

    void Serialize(CArchive&) override {}
    void AssertValid() const override {}
    void Dump(CDumpContext&) const override {}
    // Appends exactly one entry: "Orvex (*.orx)" with the filter "*.orx".
    void GetFormats(FormatDescArray& formats) override;
    // A new, unopened image object for path; null when it cannot be made (the
    // failure never reaches the host).
    Image* CreateImage(LPCSTR path) override;
    // Answers 1 whatever is asked.
    int Query(int what, LPVOID argument) override;
};
