"""Every callable of the module: the class's methods and the module functions, in their order, each
with its signature, against the one committed table below."""
import inspect

# (name, signature) of every method of KelRuntime, in the order of the class.
METHODS = [
    ("register_agent_basics", "()"),
    ("state_set", "(key, value_json)"),
    ("state_get", "(key)"),
    ("state_exists", "(key)"),
    ("state_snapshot", "()"),
    ("state_keys", "()"),
    ("add_fact", "(subject, body, kind, _confidence=None)"),
    ("query_facts", "(query, k=None)"),
    ("fact_count", "()"),
    ("build_context", "(query, model_context_window=None)"),
    ("build_context_fast", "(query, model_context_window=None)"),
    ("register_tool", "(name)"),
    ("register_policy", "(name, rule, target=None, key=None, pattern=None, value_json=None)"),
    ("set_replan_config", "(max_replans, delay_ms=None)"),
    ("event_count", "()"),
    ("secret_put", "(key, value, service=None)"),
    ("secret_get", "(key, service=None)"),
    ("secret_delete", "(key, service=None)"),
    ("secret_status", "(key, service=None)"),
    ("secret_available", "()"),
    ("permission_status", "(domain, target_bundle_id=None)"),
    ("permission_request", "(domain, target_bundle_id=None)"),
    ("permission_explain", "(domain, target_bundle_id=None)"),
    ("permission_domains", "()"),
    ("accounts_list", "()"),
    ("accounts_open", "(account_id=None)"),
    ("calendar_list", "()"),
    ("calendar_events", "(start_rfc3339, end_rfc3339, calendar_ids=None)"),
    ("contacts_containers", "()"),
    ("contacts_find", "(query, limit=50, container_ids=None)"),
    ("mail_accounts", "()"),
    ("mail_inbox", "(account_ids=None)"),
    ("mail_send", "(send_request_json)"),
    ("health_status", "()"),
    ("health_sleep", "(start_rfc3339, end_rfc3339)"),
    ("health_workouts", "(start_rfc3339, end_rfc3339)"),
    ("health_activity", "(start_ymd, end_ymd)"),
    ("browser_close", "()"),
    ("browser_run", "(script_json, width=None, height=None, headed=None)"),
    ("verify_proposal", "(proposal_json)"),
    ("execute_proposal", "(proposal_json, tool_fn)"),
    ("infer_stream", "(prompt, on_event, model=None, max_tokens=None, context=None, tools_json=None)"),
    ("ingest_skill", "(name, code, platform, persona, url_pattern, task_keywords, description, supersedes=None)"),
    ("find_skill", "(persona, url, task, max_results=None)"),
    ("report_outcome", "(skill_name, outcome)"),
    ("persist_memory", "(path)"),
    ("load_memory", "(path)"),
    ("consolidate", "()"),
    ("infer", "(prompt, model=None, max_tokens=None)"),
    ("infer_tracked", "(prompt, model=None, max_tokens=None)"),
    ("infer_with_context", "(prompt, model=None, max_tokens=None)"),
    ("infer_with_context_tracked", "(prompt, model=None, max_tokens=None)"),
    ("embed", "(texts, model=None)"),
    ("rerank", "(query, documents, model=None, top_n=None, instruction=None)"),
    ("classify", "(text, labels, model=None)"),
    ("prepare_speech_runtime", "()"),
    ("transcribe", "(audio_path, model=None, language=None, prompt=None, timestamps=None)"),
    ("synthesize", "(text, model=None, voice=None, language=None, speed=None, output_path=None, format=None, reference_audio_path=None, reference_text=None, voice_instruction=None)"),
    ("list_models", "()"),
    ("pull_model", "(name)"),
    ("remove_model", "(name)"),
    ("list_models_unified", "()"),
    ("register_model", "(schema_json)"),
    ("route_model", "(prompt)"),
    ("model_stats", "()"),
    ("distill_skills", "(events_json)"),
    ("ingest_distilled_skills", "(skills_json)"),
    ("list_skills", "(domain=None)"),
    ("domains_needing_evolution", "(threshold=None)"),
    ("repair_skill", "(skill_name)"),
    ("evolve_skills", "(events_json, domain)"),
]

# (name, signature) of every module function, in the order of __all__ after "KelRuntime".
FUNCTIONS = [
    ("execute", "(proposal_json, tool_names, tool_fn)"),
    ("verify", "(proposal_json, initial_state_json=None, tool_names=None, max_actions=None)"),
    ("simulate", "(proposal_json, initial_state_json=None)"),
    ("optimize", "(proposal_json)"),
    ("equivalent", "(p1_json, p2_json)"),
    ("register_agent_runner", "(agent_fn)"),
    ("run_swarm", "(mode, agents_json, task, agent_fn=None, synthesizer_json=None)"),
    ("run_pipeline", "(stages_json, task, agent_fn=None)"),
    ("run_supervisor", "(workers_json, supervisor_json, task, max_rounds, agent_fn=None)"),
    ("run_map_reduce", "(mapper_json, reducer_json, task, items_json, agent_fn=None)"),
    ("run_vote", "(agents_json, task, agent_fn=None, synthesizer_json=None)"),
    ("create_task", "(name, prompt, trigger=None, schedule=None, system_prompt=None)"),
    ("run_task", "(task_json, agent_fn=None)"),
    ("run_task_loop", "(task_json, agent_fn=None, max_iterations=None)"),
    ("ensure_dream_task", "()"),
    ("rank_proposals", "(candidates_json, tools=None, cost_weight=None)"),
]


def test_the_class_has_every_method_in_order_with_its_signature(kel):
    runtime = kel.KelRuntime()
    names = [name for name, member in vars(kel.KelRuntime).items()
             if not name.startswith("_") and callable(member)]
    published = [(name, str(inspect.signature(getattr(runtime, name)))) for name in names]
    assert published == METHODS


def test_the_module_has_every_function_in_order_with_its_signature(kel):
    assert kel.__all__[0] == "KelRuntime"
    published = [(name, str(inspect.signature(getattr(kel, name)))) for name in kel.__all__[1:]]
    assert published == FUNCTIONS
