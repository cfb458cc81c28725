target_link_libraries(tests_${label} PRIVATE tarnwell_model_gen)
