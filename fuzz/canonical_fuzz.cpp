// The canonical request text and the block codes. Five fields, one per line.
//  - Fields without line feeds come back unchanged, in order, from the text
//    (the signature covers each of them and nothing else).
//  - A block code is exactly one of the three codes, byte for byte.
#include "check.hpp"

#include "tembrel/logic.hpp"

#include <string>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    FuzzedDataProvider in(data, size);
    std::vector<std::string> fields;
    for (int i = 0; i < 5; ++i)
        fields.push_back(fuzz::next_line(in));
    const std::string text =
        tembrel::canonical_text(fields[0], fields[1], fields[2], fields[3], fields[4]);
    std::vector<std::string> back(1);
    for (const char c : text) {
        if (c == '\n')
            back.emplace_back();
        else
            back.back().push_back(c);
    }
    FUZZ_CHECK(back == fields);

    const std::string code = in.ConsumeRemainingBytesAsString();
    const bool known =
        code == "update_required" || code == "client_invalid" || code == "service_retired";
    FUZZ_CHECK(tembrel::is_block_code(code) == known);
    for (const auto& field : fields)
        FUZZ_CHECK(tembrel::is_block_code(field) ==
                   (field == "update_required" || field == "client_invalid" ||
                    field == "service_retired"));
    return 0;
}
