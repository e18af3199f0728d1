// The production adapters over the identity platform's web SDK.
import { initializeApp } from "firebase/app";
import {
  browserLocalPersistence,
  connectAuthEmulator,
  getMultiFactorResolver,
  inMemoryPersistence,
  initializeAuth,
  onAuthStateChanged,
  onIdTokenChanged,
  setPersistence,
  signInWithCustomToken,
  signInWithEmailAndPassword,
  signOut,
  TotpMultiFactorGenerator,
  type MultiFactorError,
  type PhoneMultiFactorInfo,
} from "firebase/auth";
import {
  collection,
  collectionGroup,
  deleteDoc,
  doc,
  getDoc,
  initializeFirestore,
  limit,
  memoryLocalCache,
  onSnapshot,
  orderBy,
  query,
  runTransaction,
  setDoc,
  updateDoc,
  where,
  type Firestore,
  type QueryConstraint,
} from "firebase/firestore";
import { TRANSACTION_TRIES, type DocumentData, type DocumentStore, type Query } from "./documentStore";
import type { AuthClient, PageConfig } from "./client";

function firestoreQuery(firestore: Firestore, q: Query) {
  const constraints: QueryConstraint[] = (q.where ?? []).map((f) => where(f.field, f.op, f.value));
  if (q.orderBy) constraints.push(orderBy(q.orderBy.field, q.orderBy.direction));
  if (q.limit !== undefined) constraints.push(limit(q.limit));
  const source = q.group ? collectionGroup(firestore, q.collection) : collection(firestore, q.collection);
  return query(source, ...constraints);
}

export async function createFirebaseClients(
  config: PageConfig,
  options: { authEmulator?: string },
): Promise<{ auth: AuthClient; db: DocumentStore }> {
  const app = initializeApp(config.identity.web);
  const fbAuth = initializeAuth(app, { persistence: [browserLocalPersistence, inMemoryPersistence] });
  if (options.authEmulator) connectAuthEmulator(fbAuth, options.authEmulator, { disableWarnings: true });
  const firestore = initializeFirestore(app, { localCache: memoryLocalCache() });

  const auth: AuthClient = {
    get currentUser() {
      return fbAuth.currentUser;
    },
    onAuthStateChanged: (cb, onError) => onAuthStateChanged(fbAuth, cb, onError),
    onIdTokenChanged: (cb) => onIdTokenChanged(fbAuth, cb),
    setPersistence: (remember) => setPersistence(fbAuth, remember ? browserLocalPersistence : inMemoryPersistence),
    signInWithEmailAndPassword: async (email, password) => {
      await signInWithEmailAndPassword(fbAuth, email, password);
    },
    getMultiFactorResolver: (error) => {
      const resolver = getMultiFactorResolver(fbAuth, error as MultiFactorError);
      return {
        hints: resolver.hints.map((h) => ({
          factorId: h.factorId,
          uid: h.uid,
          phoneNumber: (h as PhoneMultiFactorInfo).phoneNumber ?? null,
        })),
        resolveWithTotp: async (enrollmentId, code) => {
          await resolver.resolveSignIn(TotpMultiFactorGenerator.assertionForSignIn(enrollmentId, code));
        },
      };
    },
    signInWithCustomToken: async (token) => (await signInWithCustomToken(fbAuth, token)).user,
    signOut: () => signOut(fbAuth),
  };
  const db: DocumentStore = {
    async get(path) {
      const s = await getDoc(doc(firestore, path));
      return { exists: s.exists(), data: s.exists() ? (s.data() as DocumentData) : null };
    },
    set: (path, data, o) => setDoc(doc(firestore, path), data, { merge: Boolean(o?.merge) }),
    update: (path, fields) => updateDoc(doc(firestore, path), fields),
    delete: (path) => deleteDoc(doc(firestore, path)),
    onSnapshot: (path, onNext, onError) =>
      onSnapshot(
        doc(firestore, path),
        (s) => onNext({ exists: s.exists(), data: s.exists() ? (s.data() as DocumentData) : null }),
        (e) => onError?.(e),
      ),
    // Metadata changes too: a write's pending mark clears when the server acknowledges it.
    onQuery: (q, onNext, onError) =>
      onSnapshot(
        firestoreQuery(firestore, q),
        { includeMetadataChanges: true },
        (s) =>
          onNext({
            docs: s.docs.map((d) => ({
              id: d.id,
              path: d.ref.path,
              data: d.data() as DocumentData,
              hasPendingWrites: d.metadata.hasPendingWrites,
            })),
          }),
        (e) => onError?.(e),
      ),
    runTransaction: (update) =>
      runTransaction(
        firestore,
        (t) =>
          update({
            async get(path) {
              const s = await t.get(doc(firestore, path));
              return { exists: s.exists(), data: s.exists() ? (s.data() as DocumentData) : null };
            },
            set: (path, data, o) => void t.set(doc(firestore, path), data, { merge: Boolean(o?.merge) }),
            update: (path, fields) => void t.update(doc(firestore, path), fields),
            delete: (path) => void t.delete(doc(firestore, path)),
          }),
        { maxAttempts: TRANSACTION_TRIES },
      ),
  };
  return { auth, db };
}
