/*
 * Pins the display texts, JSON forms, causes and clipping of the RPC client's error types. The
 * types nest: an InstructionError sits inside a TransactionError, which a SignerError or an
 * ErrorKind can carry, and a ClientError pairs an ErrorKind with an optional request. Most tests
 * hold a table of inputs and exact expected outputs, walked by a loop that prints something of the
 * failing row. The tests share no state, so they can run alone or in a different order. A change
 * to an inner text may need an edit in several tables, since outer errors repeat it.
 */
#include "rpc/errors.hpp"

#include <set>

#include <boost/asio/error.hpp>
#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <gtest/gtest.h>

namespace rpc {
namespace {

using TE = TransactionError;
using IE = InstructionError;

// Indices appear in decimal inside the sentence, while a custom program code appears in lowercase
// hex: 6001 is 0x1771, as 4096 + 1792 + 112 + 1. The text of an instruction error is the prefix
// with its index, followed by the inner error's own text.
TEST(TransactionError, DisplayTexts) {
  struct Case {
    TransactionError error;
    std::string text;
  };
  const Case cases[] = {
      {TE{TE::AccountInUse}, "Account in use"},
      {TE{TE::AccountNotFound}, "Attempt to debit an account but found no record of a prior credit."},
      {TE{TE::ResanitizationNeeded}, "ResanitizationNeeded"},
      {TE{TE::UnsupportedProgramUpdateInBatchedTransaction},
       "Transaction either changed program or allocated more data which is not allowed in "
       "batched transaction"},
      {TE::instruction_error(2, IE::custom(6001)),
       "Error processing Instruction 2: custom program error: 0x1771"},
      {TE::instruction_error(0, IE{IE::GenericError}),
       "Error processing Instruction 0: generic instruction error"},
      {TE::instruction_error(255, IE::borsh_io_error("eof")),
       "Error processing Instruction 255: Failed to serialize or deserialize account data: eof"},
      {TE::with_index(TE::DuplicateInstruction, 3),
       "Transaction contains a duplicate instruction (3) that is not allowed"},
      {TE::with_index(TE::InsufficientFundsForRent, 2),
       "Transaction results in an account (2) with insufficient funds for rent"},
      {TE::with_index(TE::ProgramExecutionTemporarilyRestricted, 5),
       "Execution of the program referenced by account at index 5 is temporarily restricted."},
  };
  for (const auto& c : cases) EXPECT_EQ(to_string(c.error), c.text) << c.error.name();
}

// Besides a few fixed texts, this walks the whole range of kinds, so a newly added member is
// covered without a new row.
TEST(InstructionError, FixedTextsAndNames) {
  EXPECT_EQ(to_string(IE{IE::InvalidArgument}), "invalid program argument");
  EXPECT_EQ(to_string(IE{IE::MissingRequiredSignature}), "missing required signature for instruction");
  EXPECT_EQ(to_string(IE::custom(0)), "custom program error: 0x0");
  EXPECT_EQ(IE{IE::BuiltinProgramsMustConsumeComputeUnits}.name(), "BuiltinProgramsMustConsumeComputeUnits");
  EXPECT_EQ(IE{IE::Custom}.name(), "Custom");
  EXPECT_EQ(IE{IE::BorshIoError}.name(), "BorshIoError");
  std::set<std::string> texts;
  // The cast needs the kinds to run from 0 to kCount - 1 without gaps. Custom and BorshIoError are
  // built here without their payload and must still give a text that is not empty.
  for (std::size_t i = 0; i < IE::kCount; ++i) {
    auto t = to_string(IE{static_cast<IE::Kind>(i)});
    EXPECT_FALSE(t.empty()) << i;
    texts.insert(t);
  }
  // Equal texts collapse in the set, so two members sharing one text leave it smaller than kCount.
  EXPECT_EQ(texts.size(), IE::kCount) << "every member names its own failure";
}

// The shape depends on the payload. A kind without one is a bare string, DuplicateInstruction is
// an object holding its index, and InstructionError holds a pair of index and inner error. The two
// account kinds wrap their index once more, under account_index.
TEST(TransactionError, JsonForms) {
  struct Case {
    const char* json;
    TransactionError error;
  };
  const Case cases[] = {
      {R"("AccountInUse")", TE{TE::AccountInUse}},
      {R"("SessionKeyExpired")", TE{TE::SessionKeyExpired}},
      {R"({"DuplicateInstruction":3})", TE::with_index(TE::DuplicateInstruction, 3)},
      {R"({"InstructionError":[0,{"Custom":1}]})", TE::instruction_error(0, IE::custom(1))},
      {R"({"InstructionError":[7,"InvalidSeeds"]})", TE::instruction_error(7, IE{IE::InvalidSeeds})},
      {R"({"InstructionError":[1,{"BorshIoError":"text"}]})", TE::instruction_error(1, IE::borsh_io_error("text"))},
      {R"({"InsufficientFundsForRent":{"account_index":2}})", TE::with_index(TE::InsufficientFundsForRent, 2)},
      {R"({"ProgramExecutionTemporarilyRestricted":{"account_index":255}})",
       TE::with_index(TE::ProgramExecutionTemporarilyRestricted, 255)},
  };
  // Each row is checked both ways: writing must give this exact text, spacing included, and
  // reading the text must give back an equal error.
  for (const auto& c : cases) {
    EXPECT_EQ(boost::json::serialize(to_json(c.error)), c.json);
    auto read = json::read<TransactionError>(boost::json::parse(c.json));
    // Stops the test on a failed read, because the next line dereferences the result.
    ASSERT_TRUE(read) << c.json << ": " << read.error().to_string();
    EXPECT_EQ(*read, c.error) << c.json;
  }
  // Covers a payload that is missing, unexpected, out of range or too short, as well as an unknown
  // name, a name in the wrong case, a second member beside the first, and values that are neither
  // string nor object.
  for (const char* bad : {R"("DuplicateInstruction")", R"({"AccountInUse":1})", R"({"DuplicateInstruction":256})",
                          R"({"InstructionError":[0]})", R"({"InstructionError":[0,"Custom"]})",
                          R"({"InstructionError":[0,{"Custom":-1}]})", R"({"Nope":1})", R"("accountInUse")",
                          R"({"InsufficientFundsForRent":{}})", R"({"DuplicateInstruction":1,"x":2})", "3", "null"}) {
    EXPECT_FALSE(json::read<TransactionError>(boost::json::parse(bad))) << bad;
  }
  // The index is a u8: 255 reads in the table above and 256 is the first value refused. The error
  // ends with the path to the bad value, here the member name.
  EXPECT_EQ(json::read<TransactionError>(boost::json::parse(R"({"DuplicateInstruction":256})")).error().to_string(),
            "invalid value: integer `256`, expected u8 at DuplicateInstruction");
}

// Kinds differ in how they use their text. Custom, Connection and InvalidInput put a prefix before
// it, while Protocol and UserCancel show it alone. A wrapped transaction error shows just
// "transaction error"; the inner error has to be fetched through ErrorKind::cause().
TEST(SignerError, DisplayTexts) {
  using S = SignerError;
  struct Case {
    SignerError error;
    const char* text;
  };
  const Case cases[] = {
      {S{S::KeypairPubkeyMismatch}, "keypair-pubkey mismatch"},
      {S{S::NotEnoughSigners}, "not enough signers"},
      {S::transaction_error(TE{TE::AccountInUse}), "transaction error"},
      {S{S::Custom, "c"}, "custom error: c"},
      {S{S::PresignerError}, "presigner error"},
      {S{S::Connection, "down"}, "connection error: down"},
      {S{S::InvalidInput, "bad"}, "invalid input: bad"},
      {S{S::NoDeviceFound}, "no device found"},
      {S{S::Protocol, "proto text"}, "proto text"},
      {S{S::UserCancel, "cancelled"}, "cancelled"},
      {S{S::TooManySigners}, "too many signers"},
  };
  for (const auto& c : cases) EXPECT_EQ(to_string(c.error), c.text) << c.error.name();
  // The inner error has its own wording, which the "presigner error" row above does not include.
  EXPECT_EQ(to_string(PresignerError::VerificationFailure), "pre-generated signature cannot verify data");
}

// A response error shows its code, its message and then "; ", which stays even when nothing
// follows, so several expected texts end in a space. Log lines are added for a preflight failure
// that has some; the 42 slots of the unhealthy node do not show.
TEST(RpcError, DisplayTexts) {
  using D = RpcResponseErrorData;
  RpcSimulateTransactionResult two_logs;
  two_logs.logs = std::vector<std::string>{"first line", "second line"};
  // Covers a log list that is set but empty, while the last row of the table leaves the logs as
  // constructed. Both must print no "0 log messages" heading.
  RpcSimulateTransactionResult no_logs;
  no_logs.logs = std::vector<std::string>{};
  struct Case {
    RpcError error;
    std::string text;
  };
  const Case cases[] = {
      {{RpcError::RpcRequestError{"t"}}, "RPC request error: t"},
      {{RpcError::ParseError{"u64"}}, "parse error: expected u64"},
      {{RpcError::ForUser{"for you"}}, "for you"},
      {{RpcError::RpcResponseError{-32005, "M", D{D::NodeUnhealthy{42}}}}, "RPC response error -32005: M; "},
      {{RpcError::RpcResponseError{7, "seven", D{}}}, "RPC response error 7: seven; "},
      {{RpcError::RpcResponseError{-32002, "pre", D{D::SendTransactionPreflightFailure{two_logs}}}},
       "RPC response error -32002: pre; 2 log messages:\n  first line\n  second line\n"},
      {{RpcError::RpcResponseError{-32002, "pre", D{D::SendTransactionPreflightFailure{no_logs}}}},
       "RPC response error -32002: pre; "},
      {{RpcError::RpcResponseError{-32002, "pre", D{D::SendTransactionPreflightFailure{}}}},
       "RPC response error -32002: pre; "},
  };
  for (const auto& c : cases) EXPECT_EQ(to_string(c.error), c.text);
}

// The limit counts the bytes kept, not the mark, so a clipped text can end up longer than max. The
// mark gives the size before the cut. In the last row three 3-byte characters make 9 bytes; a cut
// at 7 would fall inside the third, so it moves back to 6.
TEST(NodeText, ClippedAtACharacterBoundaryWithAMark) {
  struct Case {
    std::string text;
    std::size_t max;
    std::string expected;
  };
  const Case cases[] = {
      {"short", 8, "short"},
      {"exactly8", 8, "exactly8"},
      {"123456789", 8, "12345678...[cut: 9 bytes in all]"},
      // "é" is two bytes: a cut inside it moves back before it.
      {"1234567\xc3\xa9", 8, "1234567...[cut: 9 bytes in all]"},
      {"\xe2\x82\xac\xe2\x82\xac\xe2\x82\xac", 7, "\xe2\x82\xac\xe2\x82\xac...[cut: 9 bytes in all]"},
  };
  for (const auto& c : cases) EXPECT_EQ(clip_node_text(c.text, c.max), c.expected) << c.text;
  // Display texts clip the node's message and log lines.
  RpcSimulateTransactionResult many;
  // Both parts are large: 10000 lines of 10 bytes make 100000 bytes of logs, and the message below
  // is 100000 bytes too.
  many.logs = std::vector<std::string>(10000, "a log line");
  const RpcError big{RpcError::RpcResponseError{-32002, std::string(100000, 'q'),
                                                RpcResponseErrorData{RpcResponseErrorData::SendTransactionPreflightFailure{many}}}};
  // The bound leaves room for kMaxNodeText twice, once for the message and once for the logs, plus
  // 200 bytes for fixed wording and marks.
  EXPECT_LT(to_string(big).size(), 2 * kMaxNodeText + 200);
}

TEST(ClientError, DisplayIsTheKindAlone) {
  // Carries an error code as well as a text; its row below expects the text alone.
  HttpError http(HttpError::Kind::Request, "error sending request for url (http://x/): refused",
                 boost::asio::error::connection_refused);
  struct Case {
    ErrorKind kind;
    ErrorKind::Tag tag;
    std::string text;
  };
  // The Io row takes its expected text from the error code itself, because the wording of system
  // messages differs between platforms.
  const Case cases[] = {
      {ErrorKind(boost::system::error_code(boost::asio::error::connection_reset)), ErrorKind::Tag::Io,
       boost::system::error_code(boost::asio::error::connection_reset).message()},
      {ErrorKind(http), ErrorKind::Tag::HttpClient, "error sending request for url (http://x/): refused"},
      {ErrorKind::middleware("mw"), ErrorKind::Tag::Middleware, "Middleware: mw"},
      {ErrorKind(RpcError{RpcError::ForUser{"T"}}), ErrorKind::Tag::RpcError, "T"},
      {ErrorKind(json::missing_field("slot")), ErrorKind::Tag::Json, "missing field `slot`"},
      {ErrorKind(SignerError{SignerError::NotEnoughSigners}), ErrorKind::Tag::SigningError, "not enough signers"},
      {ErrorKind(TE{TE::BlockhashNotFound}), ErrorKind::Tag::TransactionError, "Blockhash not found"},
      {ErrorKind::custom("T"), ErrorKind::Tag::Custom, "Custom: T"},
  };
  for (const auto& c : cases) {
    // Most rows pass a plain error to the constructor, so this proves that the argument's type
    // picks the right tag.
    EXPECT_EQ(c.kind.tag(), c.tag);
    EXPECT_EQ(to_string(c.kind), c.text);
    EXPECT_EQ(to_string(ClientError(c.kind)), c.text);
    EXPECT_EQ(to_string(ClientError(RpcRequest::GetEpochInfo, c.kind)), c.text) << "request never shown";
  }
  ClientError e(ErrorKind::custom("T"));
  // The debug form quotes the display text, prefix included, which is why "Custom" appears twice.
  // A missing request prints as None.
  EXPECT_EQ(to_debug_string(e), R"(ClientError { request: None, kind: Custom("Custom: T") })");
  // Changes the error in place: the same object printed None above and prints Some(GetEpochInfo)
  // below.
  e.attach_request(RpcRequest::GetEpochInfo);
  EXPECT_EQ(e.request(), RpcRequest(RpcRequest::GetEpochInfo));
  EXPECT_EQ(to_debug_string(e), R"(ClientError { request: Some(GetEpochInfo), kind: Custom("Custom: T") })");
}

// cause() gives an optional variant holding the error beneath. ASSERT_TRUE comes before each
// dereference, and std::get throws if the variant holds another type, which fails the test.
TEST(ErrorKind, Cause) {
  HttpError with_code(HttpError::Kind::Request, "x", boost::asio::error::timed_out);
  // With no error code given there is nothing beneath the error, even though the status is 500.
  HttpError without(HttpError::Kind::Status, "y", {}, 500);
  auto c1 = ErrorKind(with_code).cause();
  ASSERT_TRUE(c1);
  EXPECT_EQ(std::get<boost::system::error_code>(*c1), boost::asio::error::timed_out);
  EXPECT_FALSE(ErrorKind(without).cause());

  // The SignerError itself is skipped: the cause is the TransactionError within it.
  SignerError tx = SignerError::transaction_error(TE{TE::AccountInUse});
  auto c2 = ErrorKind(tx).cause();
  ASSERT_TRUE(c2);
  EXPECT_EQ(std::get<TransactionError>(*c2), TE{TE::AccountInUse});
  auto c3 = ErrorKind(SignerError{SignerError::PresignerError}).cause();
  ASSERT_TRUE(c3);
  EXPECT_EQ(std::get<PresignerError>(*c3), PresignerError::VerificationFailure);

  // None of these wraps another error. A bare error code is the error itself, whereas the code
  // inside an HttpError counts as its cause.
  EXPECT_FALSE(ErrorKind(SignerError{SignerError::Custom, "x"}).cause());
  EXPECT_FALSE(ErrorKind(boost::system::error_code(boost::asio::error::eof)).cause());
  EXPECT_FALSE(ErrorKind(json::missing_field("a")).cause());
  EXPECT_FALSE(ErrorKind::custom("x").cause());
}

TEST(ErrorRecords, Reading) {
  struct Case {
    const char* json;
    bool ok;
  };
  // The code and message are required and the data is optional. The code must fit a signed 64-bit
  // integer: 9223372036854775808 is 2^63, one past the maximum.
  const Case error_objects[] = {
      {R"({"code":-32603,"message":"m"})", true},
      {R"({"code":1,"message":"m","data":{"x":1}})", true},
      {R"({"code":-32603})", false},
      {R"({"message":"m"})", false},
      {R"({"code":9223372036854775808,"message":"m"})", false},
      {R"({"code":null,"message":"m"})", false},
  };
  for (const auto& c : error_objects)
    EXPECT_EQ(static_cast<bool>(json::read<RpcErrorObject>(boost::json::parse(c.json))), c.ok) << c.json;

  // A missing numSlotsBehind leaves the field empty and still reads, but null in place of the
  // whole object is an error.
  auto unhealthy = json::read<NodeUnhealthyErrorData>(boost::json::parse(R"({"numSlotsBehind":42})"));
  ASSERT_TRUE(unhealthy);
  EXPECT_EQ(unhealthy->num_slots_behind, 42u);
  EXPECT_FALSE(json::read<NodeUnhealthyErrorData>(boost::json::parse("{}"))->num_slots_behind);
  EXPECT_FALSE(json::read<NodeUnhealthyErrorData>(boost::json::parse("null")));

  auto sim = json::read<RpcSimulateTransactionResult>(boost::json::parse(
      R"({"err":"AccountInUse","logs":["a"],"accounts":[null,{"lamports":1}],"unitsConsumed":5,)"
      R"("returnData":{"programId":"p","data":["","base64"]},"innerInstructions":[],)"
      R"("replacementBlockhash":{"blockhash":"h","lastValidBlockHeight":9}})"));
  ASSERT_TRUE(sim) << sim.error().to_string();
  EXPECT_EQ(sim->err, TE{TE::AccountInUse});
  // A null account keeps its place as an empty entry, so positions in the list still match: two
  // entries, the first one empty.
  EXPECT_EQ(sim->accounts->size(), 2u);
  EXPECT_FALSE((*sim->accounts)[0]);
  EXPECT_EQ(sim->units_consumed, 5u);
  EXPECT_EQ(sim->replacement_blockhash, (RpcBlockhash{"h", 9}));
  // No member is required, so an empty object reads.
  EXPECT_TRUE(json::read<RpcSimulateTransactionResult>(boost::json::parse("{}")));
}

}  // namespace
}  // namespace rpc
