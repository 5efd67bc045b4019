// The tray's tooltip, in English and from an embedded table.
#include <gtest/gtest.h>

#include "app/i18n.hpp"
#include "app/tray.hpp"

namespace jorv::app {
namespace {

TEST(Tray, TheTooltipCountsTheActiveDownloadsInWholeWords) {
    struct Case {
        std::string_view language;
        bool locked;
        std::size_t active;
        std::string_view want;
    };
    // English takes the singular for 1 and the plural for 3, while German puts the number after a
    // colon and so needs one form. A locked program shows no count, even with 3 active.
    for (const auto& c : std::initializer_list<Case>{
             {"en", false, 0, "Jorv"},
             {"en", false, 1, "Jorv — 1 active download"},
             {"en", false, 3, "Jorv — 3 active downloads"},
             {"en", true, 3, "Jorv — work in progress"},
             {"de", false, 1, "Jorv — aktive Downloads: 1"},
             {"de", false, 3, "Jorv — aktive Downloads: 3"},
             {"ja", false, 1, "Jorv — 1 件のダウンロードを実行中"},
         }) {
        i18n::set_language(c.language);
        EXPECT_EQ(tray::tooltip(c.locked, c.active), c.want) << c.language << " " << c.active;
    }
    // The language is set for the whole process, so English is put back for the tests that run
    // after this one.
    i18n::set_language("en");
}

}  // namespace
}  // namespace jorv::app
