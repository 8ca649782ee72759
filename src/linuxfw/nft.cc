/*
 * Runs nftables command text in process through a libnftables context. OpenNft creates the context
 * and has it buffer output and errors; LibNft then owns it, runs each command and turns a nonzero
 * result into an error with the buffered message. Output flags persist in the context, so each
 * call sets them first. Elsewhere than on Linux, OpenNft just returns an error.
 */
#include "linuxfw/nft.h"

#ifdef __linux__
#include <nftables/libnftables.h>
#endif

#include "base/text.h"

namespace rr::linuxfw {

#ifdef __linux__
namespace {

std::string trimmed(const char* s) {
  std::string out = s ? s : "";
  while (!out.empty() && (out.back() == '\n' || out.back() == ' ')) out.pop_back();
  return out;
}

class LibNft final : public Nft {
 public:
  explicit LibNft(nft_ctx* ctx) : ctx_(ctx) {}
  ~LibNft() override { nft_ctx_free(ctx_); }

  base::Error Run(std::string_view batch) override {
    if (batch.empty()) return {};
    // A string_view need not end in a null byte, which the library's C string needs.
    const std::string text(batch);
    nft_ctx_output_set_flags(ctx_, 0);
    if (nft_run_cmd_from_buffer(ctx_, text.c_str()) != 0) {
      return base::Errorf("nft: {}", trimmed(nft_ctx_get_error_buffer(ctx_)));
    }
    return {};
  }

  base::Result<std::string> List(std::string_view command, bool json) override {
    const std::string text(command);
    nft_ctx_output_set_flags(ctx_, json ? NFT_CTX_OUTPUT_JSON : 0);
    const int rc = nft_run_cmd_from_buffer(ctx_, text.c_str());
    // Reset before the result is checked, so a failed JSON listing restores plain output too.
    nft_ctx_output_set_flags(ctx_, 0);
    if (rc != 0) return base::Errorf("nft: {}", trimmed(nft_ctx_get_error_buffer(ctx_)));
    return std::string(nft_ctx_get_output_buffer(ctx_));
  }

 private:
  nft_ctx* ctx_;
};

}  // namespace

base::Result<std::unique_ptr<Nft>> OpenNft() {
  nft_ctx* ctx = nft_ctx_new(NFT_CTX_DEFAULT);
  if (!ctx) return base::Error::New("nft: cannot set up libnftables");
  if (nft_ctx_buffer_output(ctx) != 0 || nft_ctx_buffer_error(ctx) != 0) {
    // No LibNft owns the context yet, so it is freed by hand.
    nft_ctx_free(ctx);
    return base::Error::New("nft: cannot buffer libnftables' output");
  }
  return std::unique_ptr<Nft>(std::make_unique<LibNft>(ctx));
}
#else
base::Result<std::unique_ptr<Nft>> OpenNft() { return base::Error::New("nft: nftables exists only on Linux"); }
#endif

}  // namespace rr::linuxfw
