"""Test stand-in for the halvo_inference platform package.

Offers only what the skill environment check uses: `schema.Message` with its
`system`/`user` factories, `schema.LMOutput`, and `builder.build_lm_invoker`,
whose invoker sends one chat completion to an OpenAI-compatible endpoint
(`config["base_url"]`) with httpx on the caller's event loop.
"""
