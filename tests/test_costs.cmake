# Read by ctest after every suite's discovered tests (see tests/CMakeLists.txt). ctest starts the
# tests with the highest COST first; with no record of an earlier run (a fresh build directory, as
# in CI) every test costs the same and they start in the order the suites were found, so a long
# test can start last and the run ends waiting on it alone while the other cores idle. These are
# the longest tests, with about the seconds each takes under AddressSanitizer on a loaded machine;
# a name that no longer exists is ignored. The soak's own schedules come first of all (COST in
# tests/CMakeLists.txt).
set(tarnwick_long_tests
  SftpServerTest.a_million_entries_with_long_forms_list_in_full 40
  SftpServerTest.hostile_listings_fail_with_the_limit_they_passed 35
  BadInputTest.every_path_and_name_argument_refuses_spoilt_text_and_changes_nothing 25
  SshChannels.a_reader_that_takes_a_little_at_a_time_keeps_the_server_about_a_window_ahead 25
  SshChannels.requests_written_as_answers_arrive_are_never_left_until_the_keepalive 18
  RemoteFilesTest.a_channel_that_ends_before_sftp_starts_registers_nothing 15
  RemoteFilesTest.a_server_killed_mid_transfer_leaves_destinations_untouched 15
  SessionToolsTest.a_slow_client_gets_every_byte_in_order_and_then_the_end 15
  SessionToolsTest.at_most_sixteen_forwards_across_sessions_and_a_refused_start_leaves_no_listener 15
  HostStoreTest.a_large_listing_is_the_records_text_whatever_the_size_of_the_one_before 15
  TerminalStartTest.each_way_a_start_can_fail_reads_as_its_own_text 15
  FtpFilesTest.connect_failures_are_the_step_messages_with_their_causes_and_register_nothing 13
  SshTerminalTest.keys_and_pastes_past_a_full_window_reach_the_remote_whole_and_in_order 13
  SessionToolsTest.an_idle_socks5_client_is_closed_after_its_greeting_time_and_frees_its_slot 12
  SshRouteConnect.handshake_time_out_uses_the_connect_time_out 12
  SftpServerTest.a_connections_first_large_upload_keeps_fewer_writes_in_flight 12
  SftpServerTest.transfers_over_a_slow_live_link_outlast_the_request_time_out 11
)
list(LENGTH tarnwick_long_tests tarnwick_long_test_count)
math(EXPR tarnwick_long_test_last "${tarnwick_long_test_count} - 1")
foreach(i RANGE 0 ${tarnwick_long_test_last} 2)
  math(EXPR j "${i} + 1")
  list(GET tarnwick_long_tests ${i} name)
  list(GET tarnwick_long_tests ${j} seconds)
  set_tests_properties(${name} PROPERTIES COST ${seconds})
endforeach()
