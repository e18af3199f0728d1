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
  deleteDoc,
  doc,
  getDoc,
  initializeFirestore,
  memoryLocalCache,
  onSnapshot,
  setDoc,
  updateDoc,
} from "firebase/firestore";
import type { DocumentData, DocumentStore } from "./documentStore";
import type { AuthClient, PageConfig } from "./identity";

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
  };
  return { auth, db };
}
