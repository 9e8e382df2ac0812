"""What the environment check of `skills.environment` needs and no caller names.

- `support`: the bounds on a proposal and a reply, the tolerant reading of a kind,
  the refusal of an asynchronous probe, and warnings that stay one line;
- `masking`: the secret values of credentials, masked in what a failure shows;
- `loops`: blocking calls that run a coroutine on an event loop of their own;
- `transport`: one completion through litellm, its attempts bounded and repeated.

Every step of the check, its records, protocols, prompts and extractors are
defined in `skills.environment` itself, and are looked up there when the check
runs; nothing here holds a reference to one of them.
"""
