/*
 * Holds a fixed vocabulary of lower-case words as one block of text and hands it out as a list
 * with one entry per word. The first call cuts the text at spaces and line breaks and keeps the
 * list in a function-local static; later calls return that same list without scanning again. The
 * entries are views into the text, not copies, so the text has to outlive them, which it does
 * because it is a string literal. Nothing has to be set up before the first call, and callers
 * share one read-only list. To change the vocabulary, edit only the text, since the code holds no
 * count or index that depends on it.
 */
#include "support/prose_words.h"

#include <algorithm>

namespace corvale::test_support {
namespace {

// One literal instead of an array of strings, so a word is added by typing it between two others,
// with no quotes or commas. In a raw string the line breaks are real characters: the text begins
// with a newline, right after the opening parenthesis, and ends with one after the last word. The
// splitting below relies on words being separated by spaces or newlines and on nothing else. A
// backslash would be kept as it is, and a comment typed among the words would become entries of
// the list. The text ends only at the closing parenthesis followed by the delimiter and a quote.
constexpr std::string_view kWords = R"WORDS(
abandoned abandons abbreviations abnormally abort aborted aborts about above absence absent absolute
absolutely absorb absorbed acceleration accent accents accept acceptable acceptance accepted
accepting accepts access accessibility accessible accessor accessors accessory account accounts
accrued accumulate accumulated accumulates accupril accuracy accurate acetaminophen acknowledged
acknowledgement across acted acting action actions activate activates activating activation active
activity actual actually adalimumab added adding addition additional address addressed addresses
admin administrator admission admits admitted advance advanced advances advancing affect affected
affects afresh after afterwards again against agent aggregate agree agrees alert alerts algorithm
algorithms alias align aligned alignment alike alive allergic allergies allergy allocate allocated
allocates allocation allow allowed allowing allows alone along alongside alpha alphabet alphabetic
alphabetical alphabetically alphanumeric already altered alternative although always among amounts
ampersand analysed analysis anchor anchors anesthesiology animate animation announce announced
announcements announces announcing another answer answered answering answers anything anytime
anywhere apart apostrophe apostrophes appear appearance appeared appearing appears append appended
appending appends apple application applications applied applies apply applying approximate arabic
archive archived archives areas argument arguments arial arithmetic armed around array arrays
arrival arrive arrived arrives arriving arrow artefacts artwork ascending asked asking aspirin
assemble assembled assembles assembly assert asserting assertion assessment asset assets assigned
assigns assistant assistive associated asterisk asterisks async asynchronous asynchronously atomic
atomically atomics atrial attach attached attaches attaching attachment attempt attempted attempting
attempts attention attribute attributes audience audio authenticated authentication authenticator
authorisation authorised authorization autocomplete automatic automatically automaton auxiliary
availability available avatar avenue average averaged averages avoid avoids await awaited awaiting
awaits aware azerbaijani backdrop background backlog backslash backslashes backspace backtick
backticks backup backups backwards badge baker balanced bands banner banners barrier based baseline
basic batch batching bearer became because become becomes becoming before began begin beginning
begins begun behalf behave behaves behaviour behind being belong belonged belonging belongs below
bengali beside besides better between beyond bilateral binaries binary binding bindings binds blank
blanks block blocked blocking blocks blurred bodies bonus bookkeeping boolean booleans bootstrap
border borrowed bottom bound boundary bounded bounds boxed brace braces bracket brackets branch
branches brand brave breadth break breaks breton bridge briefly bring brings broadcast broken
brought browse browser browsing bucket buckets budget budgets buffer buffered buffers build builder
building builds built builtin bulgarian bullet bundle bundled burst business button buttons bytes
cache cached caches calculate calendar callable callback callbacks called caller callers calling
calls camel cancel cancellation cancellations cancelled cancelling cancels candidate candidates
cannot canonical canvases capabilities capability capacity capital capitalised capitalises
capitalization capitals capped capsule capsules capture captured captures capturing cardiology cards
caret carriage carried carries carry carrying cased cases casing catalan catalog catalogue catch
catches catching categories category caught cause causes cells centred centres centring certificate
certificates chain challenge change changed changes changing channel channels chapters character
characteristics characters charcoal chars charset chart cheap check checked checking checkpoint
checkpoints checks checksum chevron chief child children chinese chips chloro choice choices choose
chooses choosing chose chosen chrome chunk chunked chunks ciphertext citrix claim claimed claims
clamp clamped class classes classic classified classifies clause clean cleaned cleaning cleanly
cleans cleanup clear cleared clearer clearing clears click clicked clicking clicks client clients
climbs clinical clinician clinicians clipboard clock cloned clones cloning closable close closed
closer closes closing closure closures cloud codes collapse collapsed collapses collapsible
collapsing colleagues collect collected collecting collection collections collects colon colons
colour coloured colours column columns combination combinations combine combined combining combo
comes comfortable coming comma command commands commas commit commits committed committing common
compact compactly companion compare compared compares comparing comparison comparisons compatibility
compete compile compiled compiles complaint complete completed completely completes completing
completion completions complex compliance component components composed composes composition
compressed computation compute computed computer computes concatenate concatenated concatenation
concern concerned concerns concurrency concurrent concurrently condition conditions confidence
configurable configuration configure configured confirm confirmation confirmations confirmed
confirms conflict connect connected connecting connection connections connective connects
consecutive consent consider considers consistent consists console consonant consonants constant
constants constraints constructed construction constructor constructors constructs consultations
consulted consulting consults consume consumed consumer consumers consumes contact contain contained
container containers containing contains content contents context contexts contiguous continuation
continue continues continuous contract contraction contractions contributes control controls
convention conventions conversation conversations conversion conversions convert converted
converting converts cookie cookies coordinate coordinates copes copied copies copyable copying cores
corner correct corrected correction corrections correctly corrects corresponds corrupt corrupted
cosine costing costly costs could count counted counter counterpart counters counting counts courier
covered coverings covers crash crashed create created creates creating creation credential credit
croatian cross crossed crosses crypto cryptographically cryptography cumulative curly currency
current currently cursor custom cutter cutting cycle cyclone czech daily damaged danish darwin
dashes database deactivate deadline debug decide decided decides decimal decimals decision
declaration declarations declared declares declines declining decode decoded decoder decodes
decoding decompress decompressed decompression decorations decouples decrease decreases decrypt
decrypted decrypting decryption decrypts dedicated deeper default defaulting defaults deferred
deferring defined defines definition delay delayed delays delete deleted deletes deleting deletion
deletions deliver delivered deliveries delivering delivers delivery delta deltas demand demands
denied denies departing depend dependencies dependent depending depends deployment depth derivation
derive derived derives dermatology descending describe described describing description descriptions
descriptor descriptors deselects design designed desktop despite destination destroy destroyed
destroying destroys destruction destructive detach detached detaches detail details detect
detectable detected detection detector detects determine determined developer development device
devices diagnoses diagnosis dialog dialogs dictate dictated dictates dictation dictations dictionary
differ difference differences different differs digest digit digital digits dimension dimensional
dimensions dimmed direct directions directive directives directly directories directory disable
disabled disables disabling disappear disappears disarmed discard discarded discarding discards
disclosure disconnected disconnection dismiss dismissed dismisses dispatch dispatched dispatcher
dispatches dispatching display displayed displays disposal disposed distance distinct distinction
distinguishes ditto diverged divided divider divides division document documentation documents doing
dollar domain dosage dotted double download downloaded downloading downloads downwards draft drafts
draggable dragged dragging drags drain drained draining drains drawing drawn drift drifting drive
driven drives dropped dropping drops drugs duplicate duplicated duplicates durable duration
durations during dutch dynamic earlier earliest early earns edges editable edited editing editor
editors edits effect effects efficient effort eight either elapsed electronic element elements
eleventh eliquis ellipses ellipsis elsewhere email embed embedded emergency emission emits emitted
emitting emoji emphasis emptied empties empty enable enabled enables enabling enclosing encode
encoded encoder encodes encoding encounter encrypt encrypted encrypting encryption encryptions
encrypts ended endian ending endocrinology endpoint endpoints energies energy enforces engine
engines english enormous enough enrolled enrolment ensure ensured ensures ensuring enter entered
entering enters entirely entrant entries entry enumerate enumerates enumeration enumerations
envelope environment environments epoch equal equality equally equals equivalent erased error errors
escape escaped escapes escaping estonian evaluate event events every everyone everything everywhere
evicted evicting eviction exact exactly examination examined example examples exceed exceeded
exceeds except exception exceptions excess exchange exchanges exclamation exclude excluded exclusion
exclusive executable execute executes executing execution exhausted exhaustion exist existed
existence existing exists exited exits expand expandable expanded expanding expands expansion
expansions expect expected expects expensive expire expired expires expiry explain explained
explains explanation explanatory explicit explicitly exponent expose exposed exposes expressed
expression expressions extend extended extension extensions external extra extract extracted
extracting extraction eyebrow faces facilities facility facing factor factory facts failed failing
fails failure failures fairly fallback fallbacks fallen fallible falling falls false family fatal
fault feature features feedback feeding feeds fenced fetch fetched fetches fetching fewer
fibrillation field fields fifteen fifth figure figures filename files filesystem filled fillers
filling fills filter filtered filtering final finalisation finalise finalised finalises finalization
finalize finalized finalizes finally finals finder finding finds finish finished finishes finishing
finite finnish firebase fired firefox fires first fitted fixed fixes fixing flagged flags flash
flavored flexible flight flipped flipping flips float floating floats floor floored flush flushed
flushes flushing focus focusable focused focuses focusing folded folder folders folding folds follow
followed following follows fonts footer footnote footnotes forbids force forced forces forcibly
forcing foreign forget forgets forgot forgotten format formats formatted formatter formatting formed
former forms forward forwarded forwarding forwards found foundation fourier fourth fraction
fractional fractions frame frames framework framing freed freely frees freezes french frequencies
frequency frequent fresh freshly freshness front frontmost function functions funnel further future
gains gastroenterology gates gather gathered gathering gathers general generate generated generates
generating generation generations generator generic geometry german gestures getting given gives
giving glance global glued going google governed gracefully grammar grams grant granted granting
grants graph great greater greedy greek green group grouped grouping groups growable growing grows
guard guarded guarding guards guidance guide guided guides halfway halved halves handed handful
handing handle handled handler handlers handles handling hands handshake hangover happen happened
happens hardened harmless hashed hasher hashes hashing having header headers heading headings health
healthcare heard heart hebrew height hello hellos helper helpers hexadecimal hidden hides hiding
higher highest highlight highlighted hindi hints history hodgkin holder holders holding holds
honoured hooks horizon horizontal horizontally hosts hotkey hours house hover hovering however https
human hundred hungarian hydro hydrochlorothiazide hypertension hyphen hyphenated hyphens hypotension
hypotheses hypothesis ibuprofen icons ideal identical identification identified identifier
identifiers identifies identity idleness ignore ignored ignores ignoring illness image images
immediate immediately immutable implementation implementations implemented implementer implements
impression improve inactive inactivity include included includes including inclusive incognito
incoming incomplete incorrect increase increased increases increasing increment incrementally
incremented indent indentation indented independent independently index indexed indexes indicate
indicator indices individual indonesian inference infinite information informational informative
informed inherit inherited initial initialisation initialise initialised initialises initialising
initialize initialized initializes initializing initially initiating injected injects inline inner
innermost input inputs insensitive insensitively insert inserted inserter inserting insertion
insertions inserts inside inspects install installation installations installed installing installs
instance instances instant instantaneous instants instead instruct instruction instructions intake
integer integers integrity intel inter interface interfaces interleave interleaved interleaving
internal internally international internet interpolation interpreted interprets interrupted
interruption interval intra introduced invalid invalidated invariant invariants invocation invoke
invokes involved isolated isolation issue issued issuer italian italic italics items iteration
itself january japanese jardiance joined joining joins joint journal judged kannada keeping keeps
keflex keyboard keyed keying keystroke keystrokes killed killing kills kinds knight known knows
korean label labelled labels lacks lands language languages large larger largest lasting lasts
latency later latest latin lattice latvian launch launched launches layer layered layers laying
layout lazily leading leads learn learns lease least leave leaves leaving leftmost leftover
leftovers legacy length lengthen lengths letter letters level levels lexicon libraries library
lifecycle light likewise limit limited limiter limiters limits linear linearly lines links linux
lisinopril listed listen listened listener listeners listening listens listing lists literal
literally lithuanian little lived lives llama loaded loader loading loads local locale localised
localized locally locate location locked locking locks logged logger logging logical login logins
logout logouts longer longest looked looking looks lookup lookups loopback loops loose loses losing
lower lowered lowering lowers lowest lymphoma macedonian machine macro macros magnitude maintained
major makes malay malayalam malformed maltese manage managed management manager managers manifest
manifests manual manually maori mapped mapping mappings march margin markdown marked marker markers
marking marks master match matched matcher matches matching material matrix matter matters maxima
maximised maximized maximum meaning meaningful means meantime meanwhile measure measured measures
mechanical mechanism media medical medically medication medications medicine medicines medium meets
megabytes member members membership memories memory menus merge merged merges merging merits message
messages messaging metadata metal meter metered metering meters metformin method methods metoprolol
micrograms microphone microphones microsoft middle midpoint might migrate migrated migrating
milligrams milliliters millisecond milliseconds minimise minimize minimized minimizes minimizing
minimum minus minute minutes mirrored mirrors mismatch mismatched misses missing misspelling
mistyped mixed mixer mixes mixing modal modally model models modes modification modified modifier
modifiers modify module modules moment monitor monitors monospace monotonic monotonically month
mostly motion mounjaro mount mounted mounts mouse movable moved moves moving multi multiline
multilingual multiple multiplied multiply mutable mutated muted mutual named names naming nanosecond
nanoseconds narrow narrower native natively nausea navigate navigation nearest nearly needed needs
negation negative neighbour neighbouring neither nephrology nested nesting network networking
networks neurology neutral never nevertheless newer newest newline newly nguyen night ninth nobody
nodes nonce nonces noncontiguous normal normalisation normalise normalised normalises normalising
normalize normalized normally norwegian noted notes nothing notice noticed notices notification
notifications notify nowhere nudge number numbered numbering numbers numeric numerically nyquist
object objective objects observe observed observer observers observes obtain obtained occupies
occupy occur occurrence occurrences occurs offer offered offering offers offline offset offsets
often older oldest omitted onboarding oncology ongoing online onset onward onwards opaque opened
opener opening openings opens operating operation operations operator ophthalmology opposite
optimisation optimisations optimistic optimizations optimized option optional optionally options
orange order ordered ordering orderings orderly orders ordinary origin original orthopedics other
others otherwise outcome outcomes outdated outer outermost outlive outlives output outputs outside
outstanding overflow overflowing overflows overlap overlapping overlaps overlay overriding oversized
overtaken overtakes overtook overview overwrite overwrites overwriting overwritten owned owner
owners ownership owning ozempic paces pacing package packaged padded padding padlock paged pages
paging paints pairing pairs panel panels panes panic panicked paragraph paragraphs parakeet parallel
parallelism parameter parameters parent parentheses parenthesis parenthesised parents parse parsed
parser parses parsing partial partials particular partly parts party passed passes passing
passphrase password passwords paste pasteboard pasted pastes pasting patch paths patience patient
patients pattern patterns pause paused pauses pausing paxlovid payload payloads pediatrics penalties
penalty pending people percent percentage perform performance performed performs period periodic
periodically periphery permanently permission permissions permitted permuting persian persisted
persistence persisting persists person personal phase phases phillip phone phonetic phrase phrases
physical picked picker pickers picks piece pieces piling pinned pipeline pixel pixels place placed
placeholder placeholders placement places plain plainly plaintext plane planned planner platform
playback played player players playing plays please plugin plugins plural point pointer pointers
points policy polish polished polishes polishing polite politely polled polling polls pools popped
popup ports portuguese position positions positive possible possibly posted posting posts potential
power practice practise practising preceded preceding precision prediction preference preferences
preferred prefix prefixed prefixes preload premium preparation prepare prepared prepares preparing
prepend preprocessing preprocessor prescriptions presence present presenting presents preserve
preserving preset press pressed presses pressing pressure pretty prevent prevented prevents preview
previews previous previously primary print printable printed prints priority privacy private
probabilities probability probe probed probes problem problems procedure proceeds process
processable processed processes processing processor processors produce produced producer produces
product production professional profile program programming programs progress progressively project
promise promised prompt prompted prompting prompts propagates proper properties property proposal
proposed proposes props protected protection protects protocol provenance provide provided provider
provides provisional proxy prune pruned pruning psychiatry psychology public published publishes
pulled pulling pulmonology pulse pulses pulsing punctuation purpose purposes pushable pushed pushes
pushing putting quadratically qualifier qualifies qualify qualifying quality quantised quantized
quarter quarters queried queries query question queue queued queueing queues quick quickly quiet
quietest quietly quits quitting quotation quote quoted quotes races radio radius raise raised raises
random range ranges ranking ranks rates rather reach reachable reached reaches reaching reactions
reactive reacts readable reader readers readiness reading readings reads ready really realtime
reaped reaping reason reasoning reasons rebind rebinds rebound rebuild rebuilds rebuilt receipt
receive received receiver receivers receives receiving recent recently recognise recognised
recogniser recognisers recognises recognition recommendations recommended recompute recomputed
recomputes reconcile reconciled reconciles reconciliation record recorded recorder recorders
recording recordings records recover recovered recovery rectangle recur recurrent redacted redaction
redirect reduced reference references refits reflected reflects reformats refresh refreshed
refreshes refusal refusals refuse refused refuses refusing regard regardless region register
registered registering registers registration registrations registry regular rehearsal rehearses
rehearsing reject rejected rejecting rejection rejects relation relative relaunch relaunched
relaunches relay release released releases releasing relied relies reload reloaded reloading reloads
remain remainder remaining remains remember remembered remembering remembers remote removable
removal remove removed removes removing rename renamed renames render rendered renderer renderers
rendering renders renew renewal renewals renewed renews reopen reopened reopening reopens reorder
repair repaired repairs repeat repeated repeatedly repeating repeats replace replaced replacement
replacements replaces replacing replies reply report reported reporting reports repository
representation representations request requested requesting requests require required requirement
requirements requires resampled resampling rescan reset resets resetting reshaped resize resized
resizing resolution resolve resolved resolver resolves resolving resort resource resources respect
respectively respond responder responds response restart restarted restarting restarts restore
restored restores restoring restricted rests result resulting results resumable resume resumed
resumes resuming retain retained retaining retains retention retired retried retries retrieve
retrieved retry retrying return returned returning returns reuse reused reveal reversal reverse
reversed reverses review revises revising revision revisions rewrite rewrites rewriting rewritten
rheumatology right rises roads roles rollback rolled rolling rolls romanian rotated round rounded
rounding route routed routes routine routines routing rules runner running runtime russian safari
safely safety salted salts sample samples sanitised sanitiser satisfied satisfies saturates
saturating saved saves saving saying scalar scale scanned scanning scans schedule scheduled
schedules scheduling schema scheme scope scoped scopes score scored scores scoring scratch screen
screens scribe scribes script scripts scroll scrolling scrolls sealed sealing seals search
searchable searched searches searching second secondary seconds secret section sections secukinumab
secure secured securely security segment segmented segments select selected selecting selection
selector selects semantic semantics semicolon sender senders sending sends sense sensitive
sensitively sentence separate separated separately separates separating separator separators
sequence sequences sequentially serbian serial serialisable serialisation serialise serialised
serialises serialising serialize serif serve served server serves service services serving session
sessions settable setting settings settle settled settles setup seven seventeen several shadow
shallow shallower shape shaped shapes shaping share shared shares sheet shell shift shipped short
shortcut shortcuts shortened shorter shortest shortly should showing shown shows shrinks shutdown
shuts shutting siblings sidebar sidecar sidecars sides signal signalled signals signature signed
signing signs silence silent silently silicon similarity simple simpler simply simulated simulator
since single situation situations sixth sized sizes skeleton skeletons skipped skipping skips slash
slashes sleep sleeping sleeps slice slices slider sliding slots slovak slovenian slower small
smaller smallest smart smith smooth smoothed smoothing snapshot snapshots snippet snippets socket
sockets solid solidus someone something sometimes sorted sorting sorts sound sounds source sources
space spaced spacer spaces spacing spanish spanning spans spawn spawned spawning spawns speak
speakers speaking speaks special specialties specialty specific specified specifies specify speech
speed spell spelled spelling spellings spells spent spill spinner spinners spins split splits
splitting spoke spoken square squares stability stable stack stacked stacks stage stages stale
staleness stall stand standalone standard standardised standing stands start started starting starts
startup starves state stated stateless statement statements states static statics status statuses
staying stays stepping steps stereo stick sticks still stopped stopping stops storage store stored
stores storing straight strategy stray stream streamed streaming streams street stretch strict
strictly strike string strings strip stripped strips strong structure structured structures study
style styled styles styling subfolders subject subjective submission submissions submit submits
submitted submitter submitting submodule subscribe subscribed subscribes subscribing subscript
subscription substitute substitution substitutions substring subsystem subsystems subtitle subtract
subtraction succeed succeeded succeeding succeeds success successful successfully succession
successive suffix summary summed super superclass superscript superscripts supersede superseded
supplied supplies supply support supported supports suppress suppressed suppresses surface surplus
surrogate surrounded surrounding survive survives suspend suspended suspends suspension swallowed
swapped swaps swedish switch switched switches switching symbol symbolic symlink synced synchronous
synchronously syncing syncs synonyms syntax synthesis synthesises synthetic synthroid system systems
tabbing table tabled tables tablet tablets tabular tagged taken takes taking talking talks tamil
tapped target targeting targets taskbar tasks teaches tearing tears technology telling tells telugu
template templates temporarily temporary tension tensor tensors tenth terminal terminate terminated
terminating terms tested testing tests texts their theirs thematic theme themes themselves there
thereby therefore these thiazide thing things think third thirteen thirteenth those though thousand
thread threading threads three threshold thresholds throttled throttling through throughout throw
thrown throws thumb ticket tickets ticking tight tilde timed timeline timeout timeouts timer timers
times timestamp timestamps timezone timing title titled titles toast toasts today together toggle
toggles toggling token tokens tolerance tolerant tolerantly tolerated toolbar tooling tools tooltip
total touch touched touches touching toward towards trace tracked tracker tracking tracks trades
traditional traffic trailing traits transaction transactions transcribe transcribed transcribes
transcribing transcript transcription transcriptions transcripts transfer transfers transform
transition transitions translate translated translation transparent transport travel travels treat
treated treating treatment treatments treats trial trickles tried tries trigger triggers trimmed
trimming trims triple trivial trouble truncate truncated truncation trust trusted trying turbo
turkish turned turning turns twelfth twelve twenty twice typed types typical typing typist
typographic typography ukrainian unable unaffected unanswered unavailable unbind unbinds unbounded
unchanged unchecked unclosed uncommitted undeliverable under underlying underneath underscore
underscores undoes undone unequal unexpected unexpectedly unformatted unguarded unicode unique
uniquely units unknown unless unlike unload unloaded unloading unloads unlock unlocked unlocking
unlocks unmatched unmount unmounting unmuted unobservable unpack unpacked unpacking unpacks unpadded
unplugged unreachable unreadable unrecognised unrecoverable unregistered unsafe unsatisfied unsaved
unselected unselecting unset unshaped unsigned unsorted unsubscribe unsubscribed unsuccessful
unsupported until untitled untouched untrimmed untrusted untyped unusable unused unvisited unwatch
update updated updater updates updating upload uploaded uploading uploads upper upward upwards
urology usable usage useful users using usual utilities utterance valid validate validated validates
validation validator validity value values variable variables variant variants vector vendor
verbatim verdict verdicts verification verifications verified verifier verifies verify verifying
version vertical video vietnamese viewport views violates violation virtual visibility visible visit
visited visits visual visualiser vital vitals vocab vocabulary voice voiced vowel vowels vulgar
waited waiter waiters waiting waits wakes walked walking walks wanted warning warnings watch watched
watcher watches water waveform waveforms waves weakly weekday weight weights welcome welsh whatever
whenever where whereas wherever whether which whichever while whisper white whitespace whoever whole
wholesale wholly whose widen wider width widths wildcard window windows winds winner within without
woken worded wording words worked worker workers workflow workflows working works workspace
workspaces world worse worth would wrapped wrapper wrappers wrapping wraps writable write writer
writers writes writing written wrong wrongly wrote xarelto xavier years yellow yesterday yield
yields younger zeroed zeros
)WORDS";

}  // namespace

// Returns a reference to the one shared list, so a call after the first costs almost nothing, and
// a caller that binds the result to a const reference copies nothing. The entries stand in the
// order of the text: nothing here sorts them, removes duplicates or changes case. A caller that
// wants to use binary search therefore depends on the text being kept in order, and one that
// counts entries would count a repeated word twice. An entry is not null-terminated, because the
// character after it is the separator, so use its length or make a std::string before passing it
// to a C function.
const std::vector<std::string_view>& prose_words() {
  // Built by a lambda that is called on the spot, which lets the list be filled in a loop and
  // still be const afterwards. A function-local static is initialised when control first reaches
  // it, so a program that never asks for the words never splits them, and a static object
  // elsewhere can call this during its own construction without depending on the order of source
  // files. Since C++11 the language makes threads that arrive together wait while one of them
  // builds the list. If building throws, for example for lack of memory, the static stays
  // uninitialised and the next call tries again.
  static const std::vector<std::string_view> words = [] {
    // Collects views, each a pointer and a length, so when the vector grows it moves only those
    // small pairs and never the characters they refer to. The views stay right after the vector is
    // handed over to the static, because they point into the literal and not into anything owned
    // by this lambda. Splitting a local std::string here instead would leave each entry dangling
    // as soon as the lambda returned. No size is reserved, so the text can grow or shrink without
    // a number here to keep in step.
    std::vector<std::string_view> out;
    // Each pass handles one stretch of text, from pos up to the next separator, and the step that
    // moves pos stands at the end of the body because it needs the end found there. On entry to a
    // pass, pos is either the start of the text or the character just after a separator. The test
    // is "less than" and not "not equal" because pos can finish one past the size: that happens
    // when the text ends in a word with no separator behind it. With an empty text the body never
    // runs and the list comes out empty.
    for (size_t pos = 0; pos < kWords.size();) {
      // Finds the first space or newline at or after pos. Both are needed: without the newline,
      // the last word of a row and the first of the next would become one entry with a line break
      // in the middle, as with "absolute" and "absolutely" at the end of the first row. A tab is
      // not a separator and would stay inside the word. When no separator is left, the search
      // gives npos, the largest size_t, and std::min turns that into the size of the text. Without
      // this, adding one to it below would wrap to 0 and the loop would start over forever.
      const size_t end = std::min(kWords.find_first_of(" \n", pos), kWords.size());
      // Skips empty stretches, where a separator stands at pos itself. The text opens with a
      // newline, so the first pass has pos 0 and end 0 and adds nothing; without the test the list
      // would begin with an empty entry. The next pass has pos 1 and end 10 and adds the nine
      // characters of "abandoned". Two spaces in a row, or a blank line between groups of words,
      // are harmless for the same reason. The second argument of substr is a length and not an end
      // position, hence the subtraction, which cannot go below zero because the search starts at
      // pos.
      if (end > pos) out.push_back(kWords.substr(pos, end - pos));
      // Steps over the separator, so that the next search does not find the same one again; with
      // pos set to end alone, the loop would stay on the first newline for good. After
      // "abandoned", which ends at 10, pos becomes 11, the first letter of "abandons". At the
      // close of the text the final newline is the last character, so pos becomes exactly the size
      // and the loop stops without another pass. If that newline were removed, the last word would
      // still be added, and pos would become the size plus one, which stops the loop as well.
      pos = end + 1;
    }
    // The vector is moved or built in place, not copied, since it is a local returned by name.
    // From here on the list is const and its entries keep their addresses, so a caller may hold
    // references or iterators into it as long as the static lives.
    return out;
  }();
  // The reference stays valid until static objects are destroyed at program exit. The destructor
  // of a static object that was constructed before the first call here runs after the list is
  // gone, so it must not use the list. A view copied out of the list does not have this limit,
  // because the literal it points into lasts for the whole run.
  return words;
}

}  // namespace corvale::test_support
