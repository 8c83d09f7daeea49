// Stands in for the support service while the build has none: every message
// gets the generic failure text, and there is never an update to drop or swap.
#include "kivo_service_hooks.h"

namespace kivo {
namespace {

class PlaceholderService final : public KivoServiceHooks {
public:
    void receive(const MessageFrame&, const nlohmann::json&, PageReply reply) override
    {
        reply(std::nullopt, std::string("서버 연결 또는 저장 위치를 확인해 주세요."));
    }
    void cancelRestart() override {}
    void finishRestart() override {}
};

}  // namespace

std::unique_ptr<KivoServiceHooks> makeKivoService(bool)
{
    return std::make_unique<PlaceholderService>();
}

}  // namespace kivo
