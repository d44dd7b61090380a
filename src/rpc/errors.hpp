// The error model of every client call, with display texts, and the records read from a
// node's JSON-RPC error reply.
//
// TransactionError, InstructionError, SignerError and PresignerError are never produced by
// this system; they are here because an ErrorKind may carry them and because a simulation
// result (the detail of error -32002) carries a TransactionError in its JSON form. They are
// tables: a kind tag plus the few payload slots some members use.
#pragma once

#include <cstdint>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <boost/json/value.hpp>
#include <boost/system/error_code.hpp>

#include "http/error.hpp"
#include "rpc/json.hpp"
#include "rpc/request.hpp"

namespace rpc {

using http_client::HttpError;  // the client's error, also that of the transport's HTTP checks

// ---- PresignerError ---------------------------------------------------------------------

enum class PresignerError : std::uint8_t { VerificationFailure };
// "pre-generated signature cannot verify data"
std::string_view to_string(PresignerError e) noexcept;

// ---- InstructionError -------------------------------------------------------------------

// X(Member, "display text"); Custom and BorshIoError add their value to the text.
#define RPC_INSTRUCTION_ERRORS(X)                                                           \
  X(GenericError, "generic instruction error")                                              \
  X(InvalidArgument, "invalid program argument")                                            \
  X(InvalidInstructionData, "invalid instruction data")                                     \
  X(InvalidAccountData, "invalid account data for the instruction")                         \
  X(AccountDataTooSmall, "account data too small for the instruction")                      \
  X(InsufficientFunds, "insufficient funds for the instruction")                            \
  X(IncorrectProgramId, "incorrect program id for the instruction")                         \
  X(MissingRequiredSignature, "missing required signature for instruction")                 \
  X(AccountAlreadyInitialized, "the instruction needs an uninitialized account")            \
  X(UninitializedAccount, "the instruction needs an initialized account")                   \
  X(UnbalancedInstruction, "account balances before and after the instruction differ")      \
  X(ModifiedProgramId, "the instruction changed the program id of an account")              \
  X(ExternalAccountLamportSpend, "the instruction spent from an account it does not own")   \
  X(ExternalAccountDataModified, "the instruction changed data of an account it does not own") \
  X(ReadonlyLamportChange, "the instruction changed the balance of a read-only account")    \
  X(ReadonlyDataModified, "the instruction changed data of a read-only account")            \
  X(DuplicateAccountIndex, "the instruction lists an account twice")                        \
  X(ExecutableModified, "the instruction changed the executable flag of an account")        \
  X(RentEpochModified, "the instruction changed the rent epoch of an account")              \
  X(NotEnoughAccountKeys, "not enough account keys for the instruction")                    \
  X(AccountDataSizeChanged, "a program that does not own the account changed its data size") \
  X(AccountNotExecutable, "the instruction needs an executable account")                    \
  X(AccountBorrowFailed, "the instruction borrowed an account that is already borrowed")    \
  X(AccountBorrowOutstanding, "the instruction left an account borrowed")                   \
  X(DuplicateAccountOutOfSync, "changes to an account passed twice do not agree")           \
  X(Custom, "custom program error: ")                                                       \
  X(InvalidError, "the program returned an invalid error code")                             \
  X(ExecutableDataModified, "the instruction changed data of an executable account")        \
  X(ExecutableLamportChange, "the instruction changed the balance of an executable account") \
  X(ExecutableAccountNotRentExempt, "executable accounts must be rent-exempt")               \
  X(UnsupportedProgramId, "unsupported program id")                                         \
  X(CallDepth, "cross-program call depth too deep")                                         \
  X(MissingAccount, "an account the instruction needs is missing")                          \
  X(ReentrancyNotAllowed, "cross-program reentrancy is not allowed here")                   \
  X(MaxSeedLengthExceeded, "address seed too long")                                         \
  X(InvalidSeeds, "the seeds do not give a valid address")                                  \
  X(InvalidRealloc, "account data could not be reallocated")                                \
  X(ComputationalBudgetExceeded, "computational budget exceeded")                           \
  X(PrivilegeEscalation, "cross-program call with an unauthorized signer or writable account") \
  X(ProgramEnvironmentSetupFailure, "the program execution environment could not be set up") \
  X(ProgramFailedToComplete, "the program did not complete")                                \
  X(ProgramFailedToCompile, "the program did not compile")                                  \
  X(Immutable, "the account is immutable")                                                  \
  X(IncorrectAuthority, "incorrect authority")                                              \
  X(BorshIoError, "Failed to serialize or deserialize account data: ")                      \
  X(AccountNotRentExempt, "an account's balance is below the rent-exempt minimum")          \
  X(InvalidAccountOwner, "invalid account owner")                                           \
  X(ArithmeticOverflow, "program arithmetic overflowed")                                    \
  X(UnsupportedSysvar, "unsupported sysvar")                                                \
  X(IllegalOwner, "the owner is not allowed")                                               \
  X(MaxAccountsDataAllocationsExceeded, "account data allocations exceed the transaction limit") \
  X(MaxAccountsExceeded, "too many accounts")                                               \
  X(MaxInstructionTraceLengthExceeded, "instruction trace too long")                        \
  X(BuiltinProgramsMustConsumeComputeUnits, "builtin programs must consume compute units")

// A tag with one slot for each of the two kinds that carry a value. A slot that its kind does not
// use should keep its default: display and JSON ignore it, but equality does not.
struct InstructionError {
#define RPC_ENUMERATOR(member, text) member,
  // Values follow the list from 0: GenericError is 0, Custom 25, the last member 53. They index
  // the row table in errors.cpp. JSON carries names and not these numbers.
  enum Kind : std::uint8_t { RPC_INSTRUCTION_ERRORS(RPC_ENUMERATOR) };
#undef RPC_ENUMERATOR
  // Built from the last enumerator, so a member appended to the list has to be named here as well.
  static constexpr std::size_t kCount = 1 + BuiltinProgramsMustConsumeComputeUnits;

  // Selects which of the slots below has a meaning; with the default, neither has.
  Kind kind = GenericError;
  // Shown in hexadecimal in the display text, but written as a plain number in JSON.
  std::uint32_t code = 0;  // Custom
  std::string text;        // BorshIoError

  // Implicit, so that a bare Kind can stand for an error. For Custom and BorshIoError it leaves
  // code 0 or an empty text; the two factories below set the value as well.
  InstructionError(Kind k = GenericError) : kind(k) {}  // NOLINT: a member without value
  // custom(1) reads "custom program error: 0x1" and becomes {"Custom":1} in JSON.
  static InstructionError custom(std::uint32_t code) {
    InstructionError e(Custom);
    e.code = code;
    return e;
  }
  // The text is appended to the row's display text, and it is the whole payload in JSON:
  // {"BorshIoError":"<text>"}.
  static InstructionError borsh_io_error(std::string text) {
    InstructionError e(BorshIoError);
    e.text = std::move(text);
    return e;
  }

  // The member's identifier, such as "InvalidArgument", which is also its JSON name. It points
  // into a constant table, so the view stays valid for the whole program.
  [[nodiscard]] std::string_view name() const noexcept;
  // Compares all slots, whatever the kind: two GenericError values with different codes are not
  // equal. Code that changes the kind of an existing object must reset the slots, as read_into
  // does.
  bool operator==(const InstructionError&) const = default;
};

// ---- TransactionError -------------------------------------------------------------------

// X(Member, shape, "text before the payload", "text after it"). Shapes: Unit;
// Instruction (index, InstructionError); Value (one u8); Account ({"account_index": u8}).
#define RPC_TRANSACTION_ERRORS(X)                                                            \
  X(AccountInUse, Unit, "Account in use", "")                                                \
  X(AccountLoadedTwice, Unit, "Account loaded twice", "")                                    \
  X(AccountNotFound, Unit,                                                                   \
    "Attempt to debit an account but found no record of a prior credit.", "")                \
  X(ProgramAccountNotFound, Unit, "Attempt to load a program that does not exist", "")       \
  X(InsufficientFundsForFee, Unit, "Insufficient funds for fee", "")                         \
  X(InvalidAccountForFee, Unit, "This account may not be used to pay transaction fees", "")  \
  X(AlreadyProcessed, Unit, "This transaction has already been processed", "")               \
  X(BlockhashNotFound, Unit, "Blockhash not found", "")                                      \
  X(InstructionError, Instruction, "Error processing Instruction ", "")                      \
  X(CallChainTooDeep, Unit, "Loader call chain is too deep", "")                             \
  X(MissingSignatureForFee, Unit,                                                            \
    "Transaction requires a fee but has no signature present", "")                           \
  X(InvalidAccountIndex, Unit, "Transaction contains an invalid account reference", "")      \
  X(SignatureFailure, Unit, "Transaction did not pass signature verification", "")           \
  X(InvalidProgramForExecution, Unit,                                                        \
    "This program may not be used for executing instructions", "")                           \
  X(SanitizeFailure, Unit, "Transaction failed to sanitize accounts offsets correctly", "")   \
  X(ClusterMaintenance, Unit,                                                                \
    "Transactions are currently disabled due to cluster maintenance", "")                    \
  X(AccountBorrowOutstanding, Unit,                                                          \
    "Transaction processing left an account with an outstanding borrowed reference", "")     \
  X(WouldExceedMaxBlockCostLimit, Unit, "Transaction would exceed max Block Cost Limit", "") \
  X(UnsupportedVersion, Unit, "Transaction version is unsupported", "")                      \
  X(InvalidWritableAccount, Unit,                                                            \
    "Transaction loads a writable account that cannot be written", "")                       \
  X(WouldExceedMaxAccountCostLimit, Unit,                                                    \
    "Transaction would exceed max account limit within the block", "")                       \
  X(WouldExceedAccountDataBlockLimit, Unit,                                                  \
    "Transaction would exceed account data limit within the block", "")                      \
  X(TooManyAccountLocks, Unit, "Transaction locked too many accounts", "")                   \
  X(InvalidRentPayingAccount, Unit,                                                          \
    "Transaction leaves an account with a lower balance than rent-exempt minimum", "")       \
  X(WouldExceedMaxVoteCostLimit, Unit, "Transaction would exceed max Vote Cost Limit", "")   \
  X(WouldExceedAccountDataTotalLimit, Unit,                                                  \
    "Transaction would exceed total account data limit", "")                                 \
  X(DuplicateInstruction, Value, "Transaction contains a duplicate instruction (",           \
    ") that is not allowed")                                                                 \
  X(InsufficientFundsForRent, Account, "Transaction results in an account (",                \
    ") with insufficient funds for rent")                                                    \
  X(MaxLoadedAccountsDataSizeExceeded, Unit,                                                 \
    "Transaction exceeded max loaded accounts data size cap", "")                            \
  X(InvalidLoadedAccountsDataSizeLimit, Unit,                                                \
    "LoadedAccountsDataSizeLimit set for transaction must be greater than 0.", "")           \
  X(ResanitizationNeeded, Unit, "ResanitizationNeeded", "")                                  \
  X(ProgramExecutionTemporarilyRestricted, Account,                                          \
    "Execution of the program referenced by account at index ", " is temporarily restricted.") \
  X(UnbalancedTransaction, Unit,                                                             \
    "Sum of account balances before and after transaction do not match", "")                 \
  X(ProgramCacheHitMaxLimit, Unit, "Program cache hit max limit", "")                        \
  X(InvalidOpenIdSignature, Unit, "Invalid OpenID signature", "")                            \
  X(SessionKeyExpired, Unit, "Signature session expired", "")                                \
  X(UnsupportedProgramUpdateInBatchedTransaction, Unit,                                      \
    "Transaction either changed program or allocated more data which is not allowed in "     \
    "batched transaction", "")

// Same design as InstructionError: a kind and shared payload slots. The shape in the list above
// says which slots a kind uses: Unit none, Value and Account `index`, Instruction both `index` and
// `instruction`.
struct TransactionError {
#define RPC_ENUMERATOR(member, shape, before, after) member,
  // The enumerators live in the scope of the struct, and one of them is called InstructionError.
  // In here that name means the enumerator and hides the type of the same name.
  enum Kind : std::uint8_t { RPC_TRANSACTION_ERRORS(RPC_ENUMERATOR) };
#undef RPC_ENUMERATOR
  // Has to name the last member of the list, as for InstructionError; errors.cpp checks that it is
  // 37.
  static constexpr std::size_t kCount = 1 + UnsupportedProgramUpdateInBatchedTransaction;

  // Also the row number in the table of errors.cpp, from where name, shape and texts are taken.
  Kind kind = AccountInUse;
  // InstructionError: the instruction index; DuplicateInstruction: its value;
  // InsufficientFundsForRent and ProgramExecutionTemporarilyRestricted: account_index.
  std::uint8_t index = 0;
  // The keyword `struct` is needed: without it the name would be taken for the enumerator above
  // and the declaration would not compile.
  struct InstructionError instruction;  // InstructionError only

  // Sets no payload. A kind that has one then shows index 0, and InstructionError shows a
  // GenericError of instruction 0.
  TransactionError(Kind k = AccountInUse) : kind(k) {}  // NOLINT: a member without value
  // instruction_error(2, InstructionError::custom(1)) becomes
  // {"InstructionError":[2,{"Custom":1}]} in JSON. The parameter needs the word `struct` for the
  // same reason as the member above.
  static TransactionError instruction_error(std::uint8_t index, struct InstructionError e) {
    TransactionError t(InstructionError);
    t.index = index;
    t.instruction = std::move(e);
    return t;
  }
  // DuplicateInstruction, InsufficientFundsForRent, ProgramExecutionTemporarilyRestricted.
  static TransactionError with_index(Kind kind, std::uint8_t index) {
    // The kind is not checked. With a Unit kind the index would appear neither in the text nor in
    // the JSON, yet would still make two otherwise equal errors differ.
    TransactionError t(kind);
    t.index = index;
    return t;
  }

  // The member's identifier, not its display text; the same string is the name or the key in the
  // JSON form.
  [[nodiscard]] std::string_view name() const noexcept;
  // Includes `index` and the nested error, also for kinds that use neither.
  bool operator==(const TransactionError&) const = default;
};

// ---- SignerError --------------------------------------------------------------------------

struct SignerError {
  // The order must match the name table in errors.cpp, which is written by hand. TransactionError
  // and PresignerError are enumerators here, so the types of the same name need the prefix rpc::
  // inside this struct.
  enum Kind : std::uint8_t {
    KeypairPubkeyMismatch,
    NotEnoughSigners,
    TransactionError,  // carries `transaction`
    Custom,            // text
    PresignerError,    // carries `presigner`
    Connection,        // text
    InvalidInput,      // text
    NoDeviceFound,
    Protocol,    // text
    UserCancel,  // text
    TooManySigners,
  };
  // Sizes the name table; errors.cpp checks that it is 11.
  static constexpr std::size_t kCount = 1 + TooManySigners;

  Kind kind = KeypairPubkeyMismatch;
  // Shown after a prefix for Custom, Connection and InvalidInput, and on its own for Protocol and
  // UserCancel. The other kinds do not show it.
  std::string text;
  // Set by transaction_error(). The plain constructor leaves it empty even for the kind
  // TransactionError, so test it before reading, as ErrorKind::cause() does.
  std::optional<rpc::TransactionError> transaction;
  // Holds a value for every kind, so its presence says nothing; look at `kind` first.
  rpc::PresignerError presigner = rpc::PresignerError::VerificationFailure;

  // Takes the text along with the kind, which serves the five kinds that show one. The text is not
  // checked against the kind.
  SignerError(Kind k = KeypairPubkeyMismatch, std::string t = {})  // NOLINT
      : kind(k), text(std::move(t)) {}
  // Keeps the whole error, although the display text is just "transaction error"; callers get the
  // detail through ErrorKind::cause().
  static SignerError transaction_error(rpc::TransactionError e) {
    SignerError s(TransactionError);
    s.transaction = std::move(e);
    return s;
  }
  // The counterpart for the presigner kind: the carried value does not show in the text, but is
  // returned by ErrorKind::cause().
  static SignerError presigner_error(rpc::PresignerError e) {
    SignerError s(PresignerError);
    s.presigner = e;
    return s;
  }

  [[nodiscard]] std::string_view name() const noexcept;
  bool operator==(const SignerError&) const = default;
};

// Display texts.
std::string to_string(const InstructionError& e);
// For the kind InstructionError this includes the full text of the nested error after the index.
std::string to_string(const TransactionError& e);
std::string to_string(const SignerError& e);

// JSON forms: a member without value is its name as a string ("AccountInUse"); one value
// gives {"Name":value}; the instruction error {"InstructionError":[index,<error>]}; a named
// field {"InsufficientFundsForRent":{"account_index":2}}.
boost::json::value to_json(const InstructionError& e);
boost::json::value to_json(const TransactionError& e);
// Returns false and fills `err` with what was expected, plus the keys leading to the place. `out`
// may be partly changed then and must not be used.
bool read_into(const boost::json::value& v, InstructionError& out, json::ReadError& err);
// Strict about the form: a member without value is accepted only as a string, one with a value
// only as an object with that single key. Unknown names are refused, so a new member of the node's
// enum must first enter the list.
bool read_into(const boost::json::value& v, TransactionError& out, json::ReadError& err);

// ---- Records of a node's error reply ----------------------------------------------------------

struct RpcErrorObject {
  // Signed, since JSON-RPC's predefined codes are negative, such as -32601 for an unknown method.
  std::int64_t code = 0;
  std::string message;
};

// The data member of an unhealthy node's reply. The count is optional, so a reader must handle an
// answer without it.
struct NodeUnhealthyErrorData {
  std::optional<std::uint64_t> num_slots_behind;
};

struct RpcBlockhash {
  std::string blockhash;
  // Compared with block heights, not slots: the two counters differ, as a slot may pass without a
  // block.
  std::uint64_t last_valid_block_height = 0;
  bool operator==(const RpcBlockhash&) const = default;
};

// The detail of a preflight failure. Only `logs` is ever used; the other members are kept
// as read (uninterpreted JSON where their inner shape does not matter here).
struct RpcSimulateTransactionResult {
  // Uses the JSON form of TransactionError described above, so an error name missing from the list
  // cannot be read here.
  std::optional<TransactionError> err;
  // An absent list and an empty one are different values, but give the same display text: none.
  std::optional<std::vector<std::string>> logs;
  // The two optionals say different things: the outer one that there is no list at all, the inner
  // one that a single entry has no value. Positions in the list stay intact that way.
  std::optional<std::vector<std::optional<boost::json::value>>> accounts;
  std::optional<std::uint64_t> units_consumed;
  std::optional<boost::json::value> return_data;
  std::optional<std::vector<boost::json::value>> inner_instructions;
  std::optional<RpcBlockhash> replacement_blockhash;
  // Takes in all members, including the uninterpreted JSON, and not only the logs that are
  // displayed.
  bool operator==(const RpcSimulateTransactionResult&) const = default;
};

// ---- node text --------------------------------------------------------------------------------

// Text that comes from a node is quoted in logs and answers at most this long (bytes).
inline constexpr std::size_t kMaxNodeText = 4096;

// `text` when at most `max` bytes; otherwise its first bytes up to a UTF-8 character boundary
// at or below `max`, followed by "...[cut: <n> bytes in all]".
std::string clip_node_text(std::string_view text, std::size_t max = kMaxNodeText);

// ---- RpcResponseErrorData, RpcError -----------------------------------------------------------

struct RpcResponseErrorData {
  // Stands for an error reply without detail that this client knows. Being the first alternative,
  // it is also what a default-constructed RpcResponseErrorData holds.
  struct Empty {
    bool operator==(const Empty&) const = default;
  };
  // Keeps the whole simulation result, so code can inspect `err` or the units, while the display
  // text shows the log lines alone.
  struct SendTransactionPreflightFailure {
    RpcSimulateTransactionResult result;
    bool operator==(const SendTransactionPreflightFailure&) const = default;
  };
  // Adds nothing to the display text: the slot count has to be read from here, by std::get_if on
  // `value`.
  struct NodeUnhealthy {
    std::optional<std::uint64_t> num_slots_behind;
    bool operator==(const NodeUnhealthy&) const = default;
  };
  // Keep Empty first, since the default value depends on it. The display function asks for the
  // preflight alternative by type, so a further alternative would show no text until it is handled
  // there.
  std::variant<Empty, SendTransactionPreflightFailure, NodeUnhealthy> value;
  bool operator==(const RpcResponseErrorData&) const = default;
};

// Empty for Empty and NodeUnhealthy and for a preflight failure without log lines; else
// "<n> log messages:\n" and each line as "  <line>\n", the whole clipped as node text.
std::string to_string(const RpcResponseErrorData& d);

// Four ways a JSON-RPC exchange can fail, told apart by the type in the variant. The structs with
// a single text are separate types so that each gets its own prefix and does not equal another
// with the same words.
struct RpcError {
  // Displayed as "RPC request error: " and the text.
  struct RpcRequestError {
    std::string text;
    bool operator==(const RpcRequestError&) const = default;
  };
  // The error object of a node's reply, with its code. Message and data are kept in full here and
  // shortened only when displayed; with code -32601, message "Method not found" and Empty data the
  // text is "RPC response error -32601: Method not found; ".
  struct RpcResponseError {
    std::int64_t code = 0;
    std::string message;
    RpcResponseErrorData data;
    bool operator==(const RpcResponseError&) const = default;
  };
  // `text` names what was expected and not what went wrong, because the display puts "parse error:
  // expected " before it.
  struct ParseError {
    std::string text;
    bool operator==(const ParseError&) const = default;
  };
  // Displayed exactly as given, without prefix, so the text must be a complete message.
  struct ForUser {
    std::string text;
    bool operator==(const ForUser&) const = default;
  };
  // Default construction gives an RpcRequestError with empty text.
  std::variant<RpcRequestError, RpcResponseError, ParseError, ForUser> value;
  bool operator==(const RpcError&) const = default;
};

// The node's message and data are clipped as node text.
std::string to_string(const RpcError& e);

// ---- ErrorKind, ClientError -----------------------------------------------------------------

// What an ErrorKind may point to as its underlying cause.
using ErrorCause = std::variant<boost::system::error_code, TransactionError, PresignerError>;

// One value out of the sources an error can have, held in a variant. Errors with a type of their
// own convert implicitly; the two kinds that are only a text are made by named factories. There
// are no setters: a kind changes only by assigning another one.
class ErrorKind {
 public:
  // The numbers must equal the positions in Value, because tag() casts the variant's index. Some
  // names differ from the type carried: HttpClient holds an HttpError, Json a json::ReadError,
  // SigningError a SignerError.
  enum class Tag : std::uint8_t {
    Io, HttpClient, Middleware, RpcError, Json, SigningError, TransactionError, Custom
  };
  // Wraps the code in a type of its own. The display text is the code's message, without any
  // prefix.
  struct Io {
    boost::system::error_code code;
    bool operator==(const Io&) const = default;
  };
  // The same content as Custom below, but a distinct type: the variant can tell them apart, and
  // equal texts of the two kinds do not compare equal.
  struct Middleware {
    std::string text;
    bool operator==(const Middleware&) const = default;
  };
  struct Custom {
    std::string text;
    bool operator==(const Custom&) const = default;
  };
  // Alternatives in Tag order.
  using Value = std::variant<Io, HttpError, Middleware, RpcError, json::ReadError, SignerError,
                             TransactionError, Custom>;

  // The code inside is a default error_code, which means success. This value is a placeholder and
  // does not describe a failure.
  ErrorKind() = default;  // an empty Io error; needed by result<T, ClientError>
  // These conversions let a caller pass the source error where an ErrorKind is expected;
  // RpcClient::send hands a json::ReadError to ClientError this way.
  ErrorKind(boost::system::error_code io) : value_(Io{io}) {}  // NOLINT: made from its source
  ErrorKind(HttpError e) : value_(std::move(e)) {}             // NOLINT
  ErrorKind(RpcError e) : value_(std::move(e)) {}              // NOLINT
  ErrorKind(json::ReadError e) : value_(std::move(e)) {}       // NOLINT
  ErrorKind(SignerError e) : value_(std::move(e)) {}           // NOLINT
  ErrorKind(TransactionError e) : value_(std::move(e)) {}      // NOLINT
  // Goes through a private constructor, since a string alone would not say whether Middleware or
  // Custom is meant.
  static ErrorKind middleware(std::string text) { return ErrorKind(Middleware{std::move(text)}); }
  static ErrorKind custom(std::string text) { return ErrorKind(Custom{std::move(text)}); }

  // Right only as long as Tag and Value list their members in the same order; the compiler does
  // not check this.
  [[nodiscard]] Tag tag() const noexcept { return static_cast<Tag>(value_.index()); }
  [[nodiscard]] const Value& value() const noexcept { return value_; }
  template <class T>
  [[nodiscard]] const T* get_if() const noexcept {
    // Null when another alternative is held. T must be one of the alternatives, otherwise this
    // does not compile. The pointer refers into this object and becomes invalid when it is
    // destroyed or assigned another kind.
    return std::get_if<T>(&value_);
  }
  // The HTTP client error's cause for HttpClient; the carried TransactionError or
  // PresignerError for SigningError; nothing otherwise (I/O codes and reader errors have no
  // inner cause).
  [[nodiscard]] std::optional<ErrorCause> cause() const;

  // Equal only if both hold the same alternative and its content matches; the tag needs no
  // separate comparison.
  bool operator==(const ErrorKind&) const = default;

 private:
  // Private and explicit, so code outside reaches these two kinds through middleware() and
  // custom() only.
  explicit ErrorKind(Middleware m) : value_(std::move(m)) {}
  explicit ErrorKind(Custom c) : value_(std::move(c)) {}
  Value value_;
};

// Gives the names of Tag and not of the types carried: an HttpError appears as "HttpClient".
// to_debug_string puts this name before the quoted text.
std::string_view to_string(ErrorKind::Tag tag) noexcept;  // member name: "HttpClient"
// Io: the code's text; HttpClient: the client's text; Middleware: "Middleware: " + text;
// RpcError, Json, SigningError, TransactionError: their texts; Custom: "Custom: " + text.
std::string to_string(const ErrorKind& k);

// What a failed call returns: the kind of failure and, when known, the request it belongs to.
// Lower layers may build it without a request; RpcClient::send adds it before passing the error
// on.
class ClientError {
 public:
  // No request and a default kind, thus no real error.
  ClientError() = default;  // needed by result<T, ClientError>
  // Implicit from an ErrorKind. From a source error such as HttpError, copy-initialisation would
  // need two user-defined conversions, which the language does not allow; write ClientError(error)
  // there.
  ClientError(ErrorKind kind) : kind_(std::move(kind)) {}  // NOLINT: made from its kind
  ClientError(RpcRequest request, ErrorKind kind) : request_(request), kind_(std::move(kind)) {}

  // Empty as long as neither the constructor with a request nor attach_request was used, so test
  // it before dereferencing.
  [[nodiscard]] const std::optional<RpcRequest>& request() const noexcept { return request_; }
  [[nodiscard]] const ErrorKind& kind() const noexcept { return kind_; }
  // Overwrites a request that is already set. RpcClient::send calls it on each error of its
  // sender, so the request it was given wins. The returned reference allows chaining.
  ClientError& attach_request(RpcRequest r) noexcept {
    request_ = r;
    return *this;
  }

  // The request counts: the same failure with and without an attached request is not equal.
  bool operator==(const ClientError&) const = default;

 private:
  std::optional<RpcRequest> request_;
  ErrorKind kind_;
};

// The kind's display text alone; the request is not shown.
std::string to_string(const ClientError& e);
// ClientError { request: Some(GetEpochInfo), kind: HttpClient("...") }
std::string to_debug_string(const ClientError& e);
// Prints the debug form with request and tag, whereas to_string gives the kind's text alone.
std::ostream& operator<<(std::ostream& os, const ClientError& e);

// Version of this client, sent in the "korvax-client" header.
struct Version {
  std::uint16_t major;
  std::uint16_t minor;
  std::uint16_t patch;
  // Joins the three numbers with points and adds no leading zeros: {2, 1, 6} gives "2.1.6".
  [[nodiscard]] std::string to_string() const;  // "2.1.6"
};
inline constexpr Version kClientVersion{2, 1, 6};

}  // namespace rpc

// Reading tables of the records above.
template <>
struct rpc::json::Record<rpc::RpcErrorObject> {
  static constexpr std::string_view name = "RpcErrorObject";
  // Each entry pairs a JSON key with the member that receives it. Only code and message are
  // listed, so the `data` part of an error reply is not read through this record.
  static constexpr auto fields =
      std::tuple{rpc::json::field("code", &RpcErrorObject::code), rpc::json::field("message", &RpcErrorObject::message)};
};

template <>
struct rpc::json::Record<rpc::NodeUnhealthyErrorData> {
  static constexpr std::string_view name = "NodeUnhealthyErrorData";
  // The key is the node's camel-case spelling and must match it exactly; the member's own name
  // plays no part in reading.
  static constexpr auto fields =
      std::tuple{rpc::json::field("numSlotsBehind", &NodeUnhealthyErrorData::num_slots_behind)};
};

template <>
struct rpc::json::Record<rpc::RpcBlockhash> {
  static constexpr std::string_view name = "RpcBlockhash";
  // This table has to come before any read of the record, including the one nested in the
  // simulation result below.
  static constexpr auto fields =
      std::tuple{rpc::json::field("blockhash", &RpcBlockhash::blockhash),
                 rpc::json::field("lastValidBlockHeight", &RpcBlockhash::last_valid_block_height)};
};

template <>
struct rpc::json::Record<rpc::RpcSimulateTransactionResult> {
  using R = RpcSimulateTransactionResult;
  static constexpr std::string_view name = "RpcSimulateTransactionResult";
  // The member types decide how deep the reading goes: plain JSON members are kept as they come,
  // while replacementBlockhash goes through its own table above. TransactionError has no table;
  // its form is handled by the read_into declared for it.
  static constexpr auto fields = std::tuple{
      rpc::json::field("err", &R::err),
      rpc::json::field("logs", &R::logs),
      rpc::json::field("accounts", &R::accounts),
      rpc::json::field("unitsConsumed", &R::units_consumed),
      rpc::json::field("returnData", &R::return_data),
      rpc::json::field("innerInstructions", &R::inner_instructions),
      rpc::json::field("replacementBlockhash", &R::replacement_blockhash)};
};
