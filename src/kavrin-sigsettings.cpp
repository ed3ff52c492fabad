/*
 * Reads the signature settings from the configuration into one shared struct, which callers see
 * through a const reference. Signature_InitCfg has to run before the values mean anything. Because
 * the reference names the struct itself, a later read or reset shows through references already
 * taken.
 */
#include "kavrin-sigsettings.h"

#include <cstdio>

#include "kavrin-config.h"

namespace {

SignatureConfig cfg;

}  // namespace

const SignatureConfig& SignatureSettings() { return cfg; }

void Signature_InitCfg() {
    const char* width = Config("SIGNATURE-WIDTH");
    if (!width) Fatal("SIGNATURE-WIDTH unspecified\n");
    cfg.width = config_atoi(width);
    // The signature writer stores width / 8 bytes of bits per record, so the width must fill whole
    // bytes.
    if (cfg.width <= 0 || cfg.width % 8 != 0)
        Fatal("SIGNATURE-WIDTH must be a positive multiple of 8, not %s\n", width);

    const char* density = Config("SIGNATURE-DENSITY");
    if (!density) Fatal("SIGNATURE-DENSITY unspecified\n");
    cfg.density = config_atoi(density);
    if (cfg.density < 1) Fatal("SIGNATURE-DENSITY must be at least 1, not %s\n", density);

    cfg.seed = ConfigInt("SIGNATURE-SEED", 0);

    const char* name_length = Config("MAX-DOCNAME-LENGTH");
    if (!name_length) Fatal("MAX-DOCNAME-LENGTH unspecified\n");
    cfg.max_docname_length = config_atoi(name_length);
    if (cfg.max_docname_length < 0)
        Fatal("MAX-DOCNAME-LENGTH must be 0 or more, not %s\n", name_length);

    cfg.term_cache_size = ConfigInt("TERM-CACHE-SIZE", 0);

    const char* method = Config("SIGNATURE-METHOD");
    if (!method) Fatal("SIGNATURE-METHOD unspecified\n");
    if (text_iequal(method, "TRADITIONAL"))
        cfg.method = TRADITIONAL;
    else if (text_iequal(method, "SKIP"))
        cfg.method = SKIP;
    // Cut to 1023 bytes if longer; the signature writer passes this copy on for the file header.
    snprintf(cfg.method_text, sizeof cfg.method_text, "%s", method);
    cfg.weighting = ConfigIs("SIGNATURE-WEIGHTING", "tfidf") ? WEIGHT_TFIDF : WEIGHT_LOG;
}

void SignatureSettings_Reset() { cfg = SignatureConfig(); }
