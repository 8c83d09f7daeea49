// A service whose test server offers a signed manifest and an archive of a new app.
#pragma once

#include "service_fixture.h"

#include "update/kivo_release.h"

namespace kivotest {

inline constexpr const char* kIdentifier = "studio.ombrel.kivoportable";

class InstallTest : public ServiceFixture {
protected:
    // What the server offers; set before a request is made.
    std::string manifestBody;
    std::string archiveBody;
    std::int64_t offeredBuild = 11;
    std::unique_ptr<TestServer> server;

    void SetUp() override {
        ServiceFixture::SetUp();
        server = std::make_unique<TestServer>([this](const ReceivedRequest& r) {
            if (r.method == "GET" && r.path == "/v1/release/mac") return ScriptedResponse::status(200, manifestBody);
            if (r.method == "GET" && r.path == "/download/" + std::to_string(offeredBuild) + "/mac.zip")
                return ScriptedResponse::status(200, archiveBody);
            return ScriptedResponse::status(404, "");
        });
        offer(11);
    }

    // A new app of `appBuild` (the manifest's build unless given), zipped and signed.
    void offer(std::int64_t build, std::optional<std::int64_t> appBuild = std::nullopt,
               const std::string& identifier = kIdentifier, const std::string& entry = "KivoPortable.app") {
        TempDir source;
        writeBundle(source.path() / entry, identifier, appBuild.value_or(build));
        offerArchive(build, zipFolder(source.path(), entry));
    }
    void offerArchive(std::int64_t build, std::string archive, std::optional<std::string> sha = std::nullopt,
                      std::optional<std::int64_t> size = std::nullopt) {
        offeredBuild = build;
        archiveBody = std::move(archive);
        auto description = releaseDescription(build, "mac", sha.value_or(kivo::sha256Hex(archiveBody)),
                                              size.value_or(static_cast<std::int64_t>(archiveBody.size())));
        manifestBody = manifest(description.dump());
    }

    std::vector<std::string> stagingFolders() const { return entriesStartingWith(apps(), ".kivo-update-"); }

    // The running app is exactly as it was written.
    void expectBundleUntouched() const {
        EXPECT_EQ(KivoConfigBuild(), 10);
        EXPECT_TRUE(fs::exists(bundle() / "Contents" / "MacOS" / "KivoPortable"));
        EXPECT_EQ(entriesStartingWith(apps(), ""), std::vector<std::string>{"KivoPortable.app"});
    }
    std::int64_t KivoConfigBuild() const { return kivo::KivoConfig::read(kivo::releaseFileOf(bundle())).build; }
};

}  // namespace kivotest
