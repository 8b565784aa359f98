// Mozilla User Preferences

user_pref("mail.account.account1.server", "server1");
user_pref("mail.server.server1.hostname", "pop.example.org");
user_pref("mail.server.server1.name", "Alice at example.org");
user_pref("mail.server.server1.port", 110);
user_pref("mail.server.server1.socketType", 0);
user_pref("mail.server.server1.type", "pop3");
user_pref("mail.server.server1.userName", "alice");
user_pref("mail.server.server2.hostname", "imap.example.org");
user_pref("mail.server.server2.type", "imap");
user_pref("mail.server.server2.userName", "alice");
user_pref("mail.server.server3.hostname", "mail.example.net");
user_pref("mail.server.server3.name", "Secure on 1995");
user_pref("mail.server.server3.port", 1995);
user_pref("mail.server.server3.socketType", 3);
user_pref("mail.server.server3.type", "pop3");
user_pref("mail.server.server3.userName", "al \"quoted\"");
user_pref("mail.server.server4.hostname", "localhost");
user_pref("mail.server.server4.name", "Already screened");
user_pref("mail.server.server4.port", 110);
user_pref("mail.server.server4.type", "pop3");
user_pref("mail.server.server4.userName", "carol#pop.example.com:995");
