<grains>
  <group key="shared" count="3">
    <grain type="fact" relation="likes">
      <confidence>0.9</confidence>
      <created_at>1700000000000</created_at>
      <namespace>shared</namespace>
      <object>tea</object>
      <relation>likes</relation>
      <subject>alice</subject>
    </grain>
    <grain type="event">
      <confidence>1.0</confidence>
      <content>Deployed v2</content>
      <created_at>1700000001000</created_at>
      <namespace>shared</namespace>
      <role>assistant</role>
    </grain>
    <grain type="state">
      <content>working</content>
      <context>{&quot;depth&quot;:2,&quot;mode&quot;:&quot;focus&quot;}</context>
      <namespace>shared</namespace>
    </grain>
  </group>
  <group key="team" count="2">
    <grain type="workflow">
      <edges>[{&quot;dst&quot;:&quot;b&quot;,&quot;src&quot;:&quot;a&quot;}]</edges>
      <namespace>team</namespace>
      <nodes>[&quot;a&quot;,&quot;b&quot;]</nodes>
      <trigger>on_push</trigger>
    </grain>
    <grain type="tool">
      <duration_ms>120</duration_ms>
      <is_error>true</is_error>
      <namespace>team</namespace>
      <tool_content>timeout</tool_content>
      <tool_name>search</tool_name>
    </grain>
  </group>
  <group key="shared" count="1">
    <grain type="observation">
      <namespace>shared</namespace>
      <object>open</object>
      <observer_id>cam-1</observer_id>
      <observer_type>sensor</observer_type>
      <subject>door</subject>
    </grain>
  </group>
  <group key="" count="5">
    <grain type="goal">
      <description>Ship the release</description>
      <goal_state>active</goal_state>
      <progress>0.5</progress>
      <subject>user-1</subject>
    </grain>
    <grain type="reasoning">
      <conclusion>x holds</conclusion>
      <confidence>0.6</confidence>
      <inference_method>deduction</inference_method>
      <premises>[&quot;p1&quot;,&quot;p2&quot;]</premises>
    </grain>
    <grain type="consensus">
      <agreed_content>yes</agreed_content>
      <agreement_count>3</agreement_count>
      <dissent_grains>[]</dissent_grains>
      <threshold>2</threshold>
    </grain>
    <grain type="consent">
      <grantee_did>did:example:2</grantee_did>
      <is_withdrawal>false</is_withdrawal>
      <scope>read</scope>
      <subject_did>did:example:1</subject_did>
    </grain>
    <grain type="skill">
      <allowed_tools>[]</allowed_tools>
      <description>Writes SQL</description>
      <name>sql</name>
      <practice_count>3</practice_count>
      <proficiency>0.75</proficiency>
    </grain>
  </group>
  <group key="shared" count="1">
    <grain type="fact" relation="is|piped">
      <confidence>0.5</confidence>
      <namespace>shared</namespace>
      <object>line1
line2</object>
      <relation>is|piped</relation>
      <subject>a,b &quot;quoted&quot;</subject>
    </grain>
  </group>
  <group key="" count="6">
    <grain type="fact" relation="café ☕">
      <>empty key</>
      <back\slash>\</back\slash>
      <confidence>1</confidence>
      <ctrl></ctrl>
      <object>tab	here</object>
      <odd key: x>v</odd key: x>
      <relation>café ☕</relation>
      <subject>&lt;tag&gt; &amp; co</subject>
    </grain>
    <grain type="fact">
    </grain>
    <grain type="fact">
    </grain>
    <grain type="event">
      <content>only content</content>
      <object>true</object>
      <relation>5</relation>
      <subject>null</subject>
    </grain>
    <grain type="fact" relation="r">
      <confidence>1e-7</confidence>
      <object>o
</object>
      <relation>r</relation>
      <subject>cronly</subject>
    </grain>
    <grain type="fact">
    </grain>
  </group>
</grains>