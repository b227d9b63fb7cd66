# Read by ctest after the tests of one test program are discovered, with
# PARVANE_DISCOVERED the names found: gives the long tests their cost, so
# that ctest starts them first. A fresh build has no record of earlier runs
# (ctest keeps one in Testing/Temporary/CTestCostData.txt, which takes over
# once it is there) and would otherwise start the tests in the order they
# are declared, and on a machine of two cores end on a test of half a
# minute started last. The seconds are those of the sanitizer build, the
# slowest; only their order matters. A test not named here costs nothing
# and starts after these; one named here and gone is passed over.
set(costs
  Damage.ShippedEngineOnASample 50
  Leftovers.AKillAtAnyCallLeavesNothingAfterTheNextRun 50
  Leftovers.APowerCutAtAnyCallLeavesNothingAfterTheNextRun 50
  SignTest.PasswordKeysOfEitherToolOpenInTheOther 30
  Extension.EveryDamageToTheAppendedPartStops 28
  EncoderSamples.EveryDecoderReadsEveryLevel 28
  Group.KilledAtAnyCallOfTheRunLosesNothing 23
  Undo.AKillAtAnyCallOfTheUndoLeavesTheOldTreeAfterItRunsAgain 22
  HardLinks.HolesWhereTheNewTreeHasThem 12
  AnchoredIndex.AnswersAreRealMatchesAndTheCoversServeOnlyWhereTheyPay 9
  EncoderStreaming.ThreadsGiveTheSameStream 20
  ProgressLine.OneLineOnTheScreenOfTheBuilder 20
  Damage.BitsOfTheCompressedPartFlipped 19
  Faults.EveryFailedCallLeavesOldOrNewAndARerunCompletes 18
  Cli.OneThreadBuildsOnOneThread 15
  Crash.KilledAtRandomMomentsLosesNothing 15
  Delta.MalformedDeltasAreRefusedBeforeAnythingChanges 10
  RoundTrip.TheThreadsChangeNoByte 10
  StreamJlha.MembersOfEveryHeaderLevelDecodeExactly 9
  Sha256.LongMessageAgreesWithSha256sum 8
  Progress.ReportedWithinALargeFile 7
  Damage.FileCutAtEveryLength 7
  Releases.EachUpdateEqualsASingleBuildAndRuns 7
  SignTest.ABuildWithABadKeyOrPasswordStopsBeforeAnyWork 6
  Damage.CompressedPartCutBehindAgreeingHeaderAndTrailer 6
  Extension.DamageToTheEngineHeaderNeverAppliesAsBase 6
  EncoderStreaming.PiecesGiveTheSameStream 6
  RoundTrip.DeltasCopyFromFilesTheUpdateLeavesAlone 6
  EncoderFormat.RandomMixturesAtEveryLevel 6
  Cli.ErrorsNameTheProblemAndWriteNothing 5
  RoundTrip.AddedFilesAreMadeFromOldFilesTheUpdateLeavesAlone 5
  StreamFaults.TruncationsAndBitFlipsNeverCrash 5)
while(costs)
  list(POP_FRONT costs test seconds)
  # list(FIND), not IN_LIST: ctest reads this file with the old policies.
  list(FIND PARVANE_DISCOVERED ${test} at)
  if(at GREATER -1)
    set_tests_properties(${test} PROPERTIES COST ${seconds})
  endif()
endwhile()
