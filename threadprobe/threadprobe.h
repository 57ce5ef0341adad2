// Routines of threadprobe, shared by its entry point and nothing else.
#pragma once

int has_tls_segment();
int test_errno_location();
void patch_errno_location();
int raw_gettid();
int probe_thread_package();
const char* thread_library_error();
int print_variant();
int run_all_tests();
void print_usage(const char* program);
