// Set-up of the effect list the host's effect parser fills.
#include "classlib/zefprsi.h"

#include "frame/services.h"
#include "tests/lib/test_host.h"

namespace {

class Zefprsi : public qor::test::HostTest {
 protected:
  Zefprsi() { host_.proc()->module_context = &context_; }
  ModuleContext context_{};
};

TEST_F(Zefprsi, InstallsEmptyHeaderAndHook) {
  EffectListHeader* h = zefprsi(20, 1);
  ASSERT_NE(h, nullptr);
  EXPECT_EQ(h->name_limit, 20);
  EXPECT_EQ(h->mode, 1);
  EXPECT_EQ(h->first_head, nullptr);
  EXPECT_EQ(h->head, nullptr);
  EXPECT_EQ(h->first_tail, &h->first_head);
  EXPECT_EQ(h->tail, &h->head);
  EXPECT_EQ(h->n_effects, 0);
  EXPECT_EQ(context_.effect_list, h);
  EXPECT_EQ(context_.effect_hook, reinterpret_cast<void*>(&zeffect));
  // A second call makes a fresh header.
  EffectListHeader* h2 = zefprsi(200, 2);
  EXPECT_NE(h2, h);
  EXPECT_EQ(h2->name_limit, 200);
  EXPECT_EQ(context_.effect_list, h2);
}

}  // namespace
