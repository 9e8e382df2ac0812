"""The machinery of the environment check, behind the public module `skills.environment`.

One module per job:

- `records`: the actions, kinds, records and protocols, and the default probe;
- `screening`: the name patterns and the screen every proposal passes;
- `prompt`: the prompt that asks a model for requirements, and the parsing of its reply;
- `masking`: the secret values of credentials, masked in what a failure shows;
- `loops`: blocking calls that run a coroutine on an event loop of their own;
- `transport`: one completion through litellm, its attempts bounded and repeated;
- `extractors`: the litellm extractor and the halvo_inference one;
- `discovery`: the candidate skill folders and what each declares;
- `reports`: requirement checks, reports and the run's outcome;
- `run`: the run's arguments, and driving an extractor for one skill.

Nothing here is public: `skills.environment` offers the public names, and the
entry points live there.
"""
